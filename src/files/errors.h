/*
 * Gives the file commands one vocabulary of failures, each error pairing a string from code with a
 * sentence from msg. fail wraps such a pair in std::unexpected so that a function can return it
 * directly, while file_error and io_error give the bare error for places that store it or pass it
 * on. The compiler does not check that a sentence belongs to its code, so the group comments in
 * msg are the guide. Several constants have the same name in both namespaces, and using both
 * without qualification would make those names ambiguous.
 */
#pragma once
// The error of every agent file command: a fixed upper-snake-case code and
// one sentence for the user. It is a qova::base::Error whose `code` is
// always set; the executor turns it into a failure envelope.
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qova_desktop_app_lib::files {

using FileError = qova::base::Error;
// Holds either a T or a FileError. Helpers hand their error up through QOVA_TRY, so the code and
// sentence chosen at the point of failure reach the envelope unless a step on the way replaces
// them.
template <class T>
using FileResult = qova::base::Result<T>;

// Copies both views into strings the error owns, so the arguments need not outlive the call and a
// sentence formatted on the spot can be passed. No formatting happens here: a {} in the sentence
// would be shown as it is.
inline FileError file_error(std::string_view code, std::string_view sentence) {
  return FileError(std::string(code), std::string(sentence));
}
// A file-system failure: the code FILE_IO_ERROR with the given sentence.
// The underlying system error is neither kept nor shown.
FileError io_error(std::string_view sentence);

// The result converts to a FileResult of whatever type the caller returns, so the same call can
// end a function giving Json and one giving an optional path.
inline std::unexpected<FileError> fail(std::string_view code, std::string_view sentence) {
  return std::unexpected(file_error(code, sentence));
}

// The codes of the whole subsystem.
namespace code {
inline constexpr std::string_view kAlreadyExists = "ALREADY_EXISTS";
inline constexpr std::string_view kBinaryFile = "BINARY_FILE";
inline constexpr std::string_view kDirectoryNotEmpty = "DIRECTORY_NOT_EMPTY";
// Also a signal inside the directory scans: visit_at compares an error with this code to tell a
// cancelled read, which ends the scan, from an unreadable directory, which counts as holding
// nothing. The watch scan's task then replaces it with WATCH_CANCELLED, so changing where this
// code is given changes how scans end.
inline constexpr std::string_view kFileCommandCancelled = "FILE_COMMAND_CANCELLED";
// The code io_error fills in. It covers unlike causes, such as a directory that cannot be read, a
// pool job that does not complete and a failed poll, so the sentence is what tells them apart.
inline constexpr std::string_view kFileIoError = "FILE_IO_ERROR";
inline constexpr std::string_view kFileTooLarge = "FILE_TOO_LARGE";
inline constexpr std::string_view kGrantReadOnly = "GRANT_READ_ONLY";
inline constexpr std::string_view kGrantUnavailable = "GRANT_UNAVAILABLE";
inline constexpr std::string_view kInvalidCursor = "INVALID_CURSOR";
inline constexpr std::string_view kInvalidLimit = "INVALID_LIMIT";
inline constexpr std::string_view kInvalidMode = "INVALID_MODE";
inline constexpr std::string_view kInvalidPath = "INVALID_PATH";
inline constexpr std::string_view kInvalidPayload = "INVALID_PAYLOAD";
inline constexpr std::string_view kInvalidQuery = "INVALID_QUERY";
inline constexpr std::string_view kInvalidRange = "INVALID_RANGE";
inline constexpr std::string_view kInvalidTransferFile = "INVALID_TRANSFER_FILE";
inline constexpr std::string_view kInvalidUndoToken = "INVALID_UNDO_TOKEN";
inline constexpr std::string_view kInvalidUpload = "INVALID_UPLOAD";
inline constexpr std::string_view kInvalidUploadHeader = "INVALID_UPLOAD_HEADER";
inline constexpr std::string_view kInvalidWatch = "INVALID_WATCH";
// Separate from an absent id, which files_watch_cancel answers with INVALID_PAYLOAD.
inline constexpr std::string_view kInvalidWatchId = "INVALID_WATCH_ID";
inline constexpr std::string_view kNotADirectory = "NOT_A_DIRECTORY";
inline constexpr std::string_view kNotAFile = "NOT_A_FILE";
// files_stat gives this whenever the metadata of an authorized path cannot be read, without
// telling a missing entry from another cause.
inline constexpr std::string_view kNotFound = "NOT_FOUND";
inline constexpr std::string_view kNoGrants = "NO_GRANTS";
inline constexpr std::string_view kParentNotFound = "PARENT_NOT_FOUND";
inline constexpr std::string_view kPathOutsideGrants = "PATH_OUTSIDE_GRANTS";
// Goes with "Could not resolve the path."; the sentence "The path is unavailable." belongs to
// NOT_FOUND in spite of its wording.
inline constexpr std::string_view kPathUnavailable = "PATH_UNAVAILABLE";
inline constexpr std::string_view kRootMutationDenied = "ROOT_MUTATION_DENIED";
// Answered at once when no permit is free. The command is not queued and has not run, so sending
// it again later does not repeat any work.
inline constexpr std::string_view kTooManyCommands = "TOO_MANY_COMMANDS";
inline constexpr std::string_view kTransferFileChanged = "TRANSFER_FILE_CHANGED";
inline constexpr std::string_view kUndoCorrupt = "UNDO_CORRUPT";
inline constexpr std::string_view kUndoNotFound = "UNDO_NOT_FOUND";
// Given after a permit has been obtained, so an unknown name sent while the permits are all taken
// gets TOO_MANY_COMMANDS instead.
inline constexpr std::string_view kUnsupportedCommand = "UNSUPPORTED_COMMAND";
inline constexpr std::string_view kUploadDestinationNotAllowed = "UPLOAD_DESTINATION_NOT_ALLOWED";
inline constexpr std::string_view kUploadExpired = "UPLOAD_EXPIRED";
inline constexpr std::string_view kUploadFailed = "UPLOAD_FAILED";
// Given before a watch starts, when its reservation is already cancelled, and during a scan for an
// existing match, when the token fires.
inline constexpr std::string_view kWatchCancelled = "WATCH_CANCELLED";
inline constexpr std::string_view kWatchClosed = "WATCH_CLOSED";
inline constexpr std::string_view kWatchExists = "WATCH_EXISTS";
inline constexpr std::string_view kWatchNotFound = "WATCH_NOT_FOUND";
inline constexpr std::string_view kWatchTimeout = "WATCH_TIMEOUT";
inline constexpr std::string_view kWatchUnavailable = "WATCH_UNAVAILABLE";
}  // namespace code

// The sentences, grouped by the code they go with.
namespace msg {
// ALREADY_EXISTS
inline constexpr std::string_view kDestinationExists = "The destination already exists.";
// Shares its code with the sentence above, so a client that branches on the code alone cannot tell
// the two cases apart.
inline constexpr std::string_view kOriginalOccupied = "The original path is occupied.";
// BINARY_FILE
inline constexpr std::string_view kRangeNotUtf8 = "The requested range is not valid UTF-8 text.";
// DIRECTORY_NOT_EMPTY
inline constexpr std::string_view kSetRecursive = "Set recursive to delete a non-empty directory.";
// FILE_COMMAND_CANCELLED
inline constexpr std::string_view kCommandCancelled = "The local file command was cancelled.";
// FILE_IO_ERROR
inline constexpr std::string_view kWorkerStopped = "The local file worker stopped unexpectedly.";
// Used both when the directory cannot be opened and when reading its entries fails partway. A scan
// for an existing match swallows it and goes on with the sibling directories; watch_directory_page
// passes it on.
inline constexpr std::string_view kCouldNotReadDirectory = "Could not read the directory.";
inline constexpr std::string_view kWatchRegistryUnavailable = "The watch registry is unavailable.";
// FILE_TOO_LARGE
inline constexpr std::string_view kWriteTooLarge = "The write payload exceeds 512 KiB.";
// The figure is written into the text and not formatted in from a constant, so a change of the
// limit needs a change here too. 50 MiB is 52,428,800 bytes.
inline constexpr std::string_view kTransferTooLarge = "The file exceeds the 50 MiB transfer limit.";
// GRANT_READ_ONLY
inline constexpr std::string_view kGrantReadOnly = "The matching folder grant is read-only.";
// GRANT_UNAVAILABLE
inline constexpr std::string_view kGrantUnavailable = "The matching grant is unavailable.";
// INVALID_CURSOR
inline constexpr std::string_view kCursorInvalid = "The cursor is invalid.";
// The cursor sentences share INVALID_CURSOR, so a client looking only at the code treats a wrong
// directory, a wrong query and a wrong version alike.
inline constexpr std::string_view kCursorOtherDirectory = "The cursor does not belong to this directory.";
inline constexpr std::string_view kCursorOtherQuery = "The cursor does not belong to this query.";
inline constexpr std::string_view kCursorVersionInvalid = "The cursor version is invalid.";
// INVALID_LIMIT
inline constexpr std::string_view kListLimit = "limit must be between 1 and 200.";
// Search has a lower ceiling than listing: a limit of 150 is within the range stated above but
// outside this one.
inline constexpr std::string_view kSearchLimit = "limit must be between 1 and 100.";
// INVALID_MODE
inline constexpr std::string_view kInvalidMode = "mode must be create, overwrite, or append.";
// INVALID_PATH
inline constexpr std::string_view kValidPathRequired = "A valid path is required.";
inline constexpr std::string_view kAbsolutePathRequired = "An absolute path is required.";
inline constexpr std::string_view kPathInvalid = "The path is invalid.";
inline constexpr std::string_view kNoParent = "The path has no parent.";
inline constexpr std::string_view kNoFinalComponent = "The path has no final component.";
inline constexpr std::string_view kInvalidComponent = "The path contains an invalid component.";
// Has the same words as kPathUnavailable further down but goes with INVALID_PATH, not
// PATH_UNAVAILABLE. The envelope's message cannot show which of the two was raised; its error
// field can.
inline constexpr std::string_view kCouldNotResolve = "Could not resolve the path.";
inline constexpr std::string_view kDestinationNoParent = "The destination has no parent.";
inline constexpr std::string_view kItemNoParent = "The item has no parent directory.";
// INVALID_PAYLOAD
inline constexpr std::string_view kPayloadInvalid = "The command payload is invalid.";
// Covers a payload that is not a JSON object, one without the key and one whose value is not a
// string.
inline constexpr std::string_view kWatchIdRequired = "watchId is required.";
// INVALID_QUERY
inline constexpr std::string_view kQueryRequired = "A query of at most 512 characters is required.";
inline constexpr std::string_view kPatternInvalid = "The search pattern is invalid.";
// INVALID_RANGE
inline constexpr std::string_view kMaxBytesRange = "maxBytes is outside the allowed range.";
// INVALID_TRANSFER_FILE
inline constexpr std::string_view kTransferFileInvalid = "The transfer file is invalid.";
// INVALID_UNDO_TOKEN
inline constexpr std::string_view kUndoTokenInvalid = "The undo token is invalid.";
// INVALID_UPLOAD
inline constexpr std::string_view kUploadExpiryInvalid = "The upload expiry is invalid.";
// Goes with INVALID_UPLOAD, whereas kUploadExpired has a code of its own, UPLOAD_EXPIRED. Swapping
// them would mislead a client that branches on the code.
inline constexpr std::string_view kUploadExpiryWindow = "The signed upload expiry is outside the allowed window.";
inline constexpr std::string_view kUploadUrlInvalid = "The upload URL is invalid.";
inline constexpr std::string_view kUploadNotSignedHttps = "The destination is not a valid signed HTTPS upload.";
// INVALID_UPLOAD_HEADER
inline constexpr std::string_view kUploadMissingHeader = "The signed upload is missing a required integrity header.";
inline constexpr std::string_view kUploadForbiddenHeader = "The signed upload requested a forbidden header.";
// INVALID_WATCH, INVALID_WATCH_ID
inline constexpr std::string_view kWatchParametersInvalid = "The watch parameters are invalid.";
inline constexpr std::string_view kWatchIdInvalid = "The watch ID is invalid.";
// NOT_A_DIRECTORY
inline constexpr std::string_view kNotADirectory = "The path is not a directory.";
// Keeps the code of the sentence above and only makes clear that the path came from a watch.
inline constexpr std::string_view kWatchNotADirectory = "The watch path is not a directory.";
// NOT_A_FILE
inline constexpr std::string_view kNotARegularFile = "The path is not a regular file.";
inline constexpr std::string_view kDestinationIsDirectory = "The destination is a directory.";
// NOT_FOUND
inline constexpr std::string_view kPathUnavailableStat = "The path is unavailable.";
inline constexpr std::string_view kFileUnavailable = "The file is unavailable.";
inline constexpr std::string_view kDirectoryUnavailable = "The directory is unavailable.";
inline constexpr std::string_view kPathDoesNotExist = "The path does not exist.";
inline constexpr std::string_view kSourceDoesNotExist = "The source does not exist.";
// NO_GRANTS
inline constexpr std::string_view kNoGrants = "No folders are currently granted to Qova.";
// PARENT_NOT_FOUND
inline constexpr std::string_view kParentNotFound = "The destination parent does not exist.";
// PATH_OUTSIDE_GRANTS
inline constexpr std::string_view kOutsideGrants = "The path is outside the folders currently granted to Qova.";
// PATH_UNAVAILABLE
inline constexpr std::string_view kPathUnavailable = "Could not resolve the path.";
// ROOT_MUTATION_DENIED
inline constexpr std::string_view kRootNotDeletable = "A granted root cannot be deleted.";
inline constexpr std::string_view kRootNotMovable = "A granted root cannot be moved.";
// TOO_MANY_COMMANDS
inline constexpr std::string_view kTooManyCommands = "Too many local file commands are already running.";
// TRANSFER_FILE_CHANGED
inline constexpr std::string_view kTransferSizeChanged = "The file size changed after transfer preparation.";
// Does not say what differed, while the sentence above names the size; the code is the same for
// both.
inline constexpr std::string_view kTransferFileChanged = "The file changed after transfer preparation.";
// UNDO_CORRUPT, UNDO_NOT_FOUND
inline constexpr std::string_view kUndoRecordCorrupt = "The undo record is corrupt.";
inline constexpr std::string_view kUndoRecordInvalid = "The undo record is invalid.";
// One sentence for an unknown token and a spent one, so the user is not told which of the two it
// was.
inline constexpr std::string_view kUndoNotFound = "The undo token was not found or was already used.";
// UNSUPPORTED_COMMAND
inline constexpr std::string_view kUnsupportedCommand = "The desktop file command is not supported.";
// UPLOAD_*
inline constexpr std::string_view kUploadDestinationNotAllowed =
    "The upload destination is not the Qova transfer store.";
inline constexpr std::string_view kUploadExpired = "The signed upload has expired.";
inline constexpr std::string_view kUploadInitFailed = "Could not initialize the direct upload.";
// Complete as it stands, unlike the HTTP sentence below, whose {} has to be filled before it goes
// into an error, for example giving "The direct upload returned HTTP 403."
inline constexpr std::string_view kUploadFailed = "The direct upload failed.";
// "The direct upload returned HTTP {}." with the status number.
inline constexpr std::string_view kUploadHttpStatus = "The direct upload returned HTTP {}.";
// WATCH_*
inline constexpr std::string_view kWatchCancelled = "The file watch was cancelled.";
inline constexpr std::string_view kWatchClosed = "The native file watch closed unexpectedly.";
inline constexpr std::string_view kWatchExists = "That watch is already active.";
inline constexpr std::string_view kWatchNotActive = "The file watch is not active.";
inline constexpr std::string_view kWatchTimedOut = "The file watch timed out.";
inline constexpr std::string_view kWatchCreateFailed = "Could not create the native file watch.";
inline constexpr std::string_view kWatchDirectoryFailed = "Could not watch that directory.";
// The answer a scan falls back on when it throws or is dropped unrun. ScanJob::result also gives
// it when asked before the job has finished, and scan_existing_match when its poll fails, so it
// does not prove that the scan itself ended.
inline constexpr std::string_view kWatchScanStopped = "The file watch scan stopped unexpectedly.";

// The grant store's own failures (FILE_IO_ERROR; the grant commands reject
// with the sentence alone).
inline constexpr std::string_view kGrantStoreNoParent = "Grant store has no parent directory.";
// Each of these sentences names the step that failed. As the grant commands drop the code, the
// wording is all that tells one step from another.
inline constexpr std::string_view kGrantStorePrepare = "Could not prepare the grant store.";
inline constexpr std::string_view kGrantStoreEncode = "Could not encode the grant store.";
inline constexpr std::string_view kGrantStoreCreate = "Could not create the grant store.";
inline constexpr std::string_view kGrantStorePersist = "Could not persist the grant store.";
inline constexpr std::string_view kGrantStoreCommit = "Could not commit the grant store.";

// The grant commands' sentences.
inline constexpr std::string_view kPickerTitle = "Choose a folder Qova can access";
// A failure sentence, unlike the title above it, which is text for the dialog itself.
inline constexpr std::string_view kPickerClosed = "The folder picker closed unexpectedly.";
inline constexpr std::string_view kPickerNotLocal = "Only local filesystem folders can be granted.";
inline constexpr std::string_view kPickedUnavailable = "The selected folder is unavailable.";
inline constexpr std::string_view kPickedNotFolder = "The selected path is not a folder.";
// "Qova supports up to {} folder grants on one installation." with the limit.
inline constexpr std::string_view kGrantLimit = "Qova supports up to {} folder grants on one installation.";
inline constexpr std::string_view kGrantNotFound = "The folder grant was not found.";
}  // namespace msg

}  // namespace qova_desktop_app_lib::files
