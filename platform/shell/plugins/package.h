#pragma once
// Installing an update package: a gzip-compressed tar of the application
// tree, put in place of the installed tree in one step.
//
// Format: entries are paths relative to the tree's root ("Contents/MacOS/
// qova-desktop-app"); a leading "./" is ignored, and when every entry sits
// under one top-level folder whose name ends in ".app" (an archive made with
// `tar czf Qova.app.tar.gz Qova.app`), that folder is the root. Regular
// files, folders and relative symbolic links are installed; permission bits
// are kept without set-user-id, set-group-id and sticky bits. ustar, pax
// (path and linkpath records) and GNU long names are read.
//
// Guarantees of install_tree():
//  - Nothing is written outside a staging folder beside `target` until the
//    whole archive has been extracted and flushed to disk (syncfs).
//  - Entries that would land outside the root (absolute paths, "..",
//    a symbolic link whose target leaves the tree) and entries of other
//    kinds (hard links, devices, FIFOs) refuse the whole package.
//  - Links are created after every file, so no file is written through a
//    link of the same archive.
//  - The staged tree replaces `target` with renameat2(RENAME_EXCHANGE) where
//    the file system has it, so `target` always names a complete tree; on
//    file systems without it the old tree is moved aside first and moved
//    back if the second rename fails. The old tree is then removed.
//  - On failure the staging folder is removed and `target` is unchanged.
// The running process keeps its open files; it is not restarted here.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/base/error.h"

namespace qova::shell::plugins::package {

// Called with the extracted tree's root after it is flushed and before
// anything is swapped; an error refuses the package (the staging folder is
// removed and `target` is unchanged).
using Acceptor = std::function<base::Result<void>(const std::filesystem::path& root)>;

// Gives the archive's next bytes in `buffer`: how many, 0 at its end.
using ArchiveReader = std::function<base::Result<std::size_t>(std::span<std::uint8_t> buffer)>;

// The archive is read in pieces, never whole.
base::Result<void> install_tree(const ArchiveReader& archive, const std::filesystem::path& target,
                                const Acceptor& accept = nullptr);
base::Result<void> install_tree(std::span<const std::uint8_t> archive, const std::filesystem::path& target,
                                const Acceptor& accept = nullptr);

// The version an application tree declares: CFBundleShortVersionString of
// its Contents/Info.plist (a regular file of at most 1 MiB, neither it nor
// Contents a link), read as a property list (plist.h). None when there is
// no such file or it names no version.
std::optional<std::string> declared_version(const std::filesystem::path& root);

// Removes the staging folders that installs into `target` left beside it
// when they were killed midway (".Qova.app.update-" and six letters or
// digits, for "Qova.app"), with what they hold. Only real folders of that
// name go; links are never followed, and `target` itself stays. For the
// start of the application, before any install runs.
void remove_leftover_staging(const std::filesystem::path& target);

}  // namespace qova::shell::plugins::package
