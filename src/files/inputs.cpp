/*
 * Turns a JSON payload into one typed input record per file command. Each parse specialization
 * fills a default-constructed record through a Fields reader, which remembers whether anything has
 * failed and skips the remaining reads once it has. The closing finish call then hands back either
 * the record or one fixed error, so callers never see a half-filled record or learn which key was
 * at fault.
 */
#include "src/files/inputs.h"

#include "src/commands/decode.h"

namespace qova_desktop_app_lib::files {
namespace {

using commands::Decode;

// Reads fields of one payload object; the first failure sticks.
class Fields {
 public:
  // A payload that is not an object starts out failed, so no reader goes on to look up keys in it.
  // Only a reference is kept, so the payload must outlive this reader.
  explicit Fields(const Json& payload) : obj_(payload), ok_(payload.is_object()) {}

  template <class T>
  void required(const char* key, T& out) {
    if (!ok_) return;
    auto it = obj_.find(key);
    if (it == obj_.end()) {
      ok_ = false;
      return;
    }
    take(*it, out);
  }
  // Missing keeps the default; a present value (null included) must decode.
  template <class T>
  void defaulted(const char* key, T& out) {
    if (!ok_) return;
    auto it = obj_.find(key);
    if (it != obj_.end()) take(*it, out);
  }
  // Missing or null is absent.
  template <class T>
  void optional(const char* key, std::optional<T>& out) {
    if (!ok_) return;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return;
    // Decoding goes through a temporary so that a failed decode leaves `out` empty.
    T value{};
    take(*it, value);
    if (ok_) out = std::move(value);
  }
  // The key is required: missing, null or a non-object fails, while {} passes and adds nothing.
  // Entries copied before a non-string value stay in `out`, but finish then withholds the whole
  // record.
  void text_map(const char* key, std::map<std::string, std::string>& out) {
    if (!ok_) return;
    auto it = obj_.find(key);
    if (it == obj_.end() || !it->is_object()) {
      ok_ = false;
      return;
    }
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e.value().is_string()) {
        ok_ = false;
        return;
      }
      out[e.key()] = e.value().get<std::string>();
    }
  }

  // Must come last, since it reports the failures gathered by the earlier reads.
  template <class T>
  FileResult<T> finish(T value) const {
    if (!ok_) return fail(code::kInvalidPayload, msg::kPayloadInvalid);
    return value;
  }

 private:
  template <class T>
  void take(const Json& v, T& out) {
    // Only success or failure is used here; the decoder's own error is dropped.
    auto d = Decode<T>::from(v);
    if (!d) {
      ok_ = false;
      return;
    }
    out = std::move(*d);
  }

  const Json& obj_;
  bool ok_;
};

}  // namespace

template <>
FileResult<PathInput> parse<PathInput>(const Json& p) {
  PathInput in;
  Fields f(p);
  f.required("path", in.path);
  return f.finish(std::move(in));
}

template <>
FileResult<ListInput> parse<ListInput>(const Json& p) {
  ListInput in;
  Fields f(p);
  f.required("path", in.path);
  f.optional("cursor", in.cursor);
  // Without the key, limit stays 100. The range is not checked here: list_with_cancel and
  // list_canonical reject values outside 1 to 200.
  f.defaulted("limit", in.limit);
  return f.finish(std::move(in));
}

template <>
FileResult<SearchInput> parse<SearchInput>(const Json& p) {
  SearchInput in;
  Fields f(p);
  f.required("query", in.query);
  f.optional("path", in.path);
  f.optional("cursor", in.cursor);
  // A missing limit means 50 here, not the 100 of a listing.
  f.defaulted("limit", in.limit);
  return f.finish(std::move(in));
}

template <>
FileResult<ReadInput> parse<ReadInput>(const Json& p) {
  ReadInput in;
  Fields f(p);
  f.required("path", in.path);
  f.defaulted("offset", in.offset);
  f.defaulted("maxBytes", in.max_bytes);
  return f.finish(std::move(in));
}

template <>
FileResult<WriteInput> parse<WriteInput>(const Json& p) {
  WriteInput in;
  Fields f(p);
  f.required("path", in.path);
  f.required("content", in.content);
  // The text is not compared with a set of known modes here; a missing key leaves "create".
  f.defaulted("mode", in.mode);
  return f.finish(std::move(in));
}

template <>
FileResult<MkdirInput> parse<MkdirInput>(const Json& p) {
  MkdirInput in;
  Fields f(p);
  f.required("path", in.path);
  f.defaulted("recursive", in.recursive);
  return f.finish(std::move(in));
}

template <>
FileResult<MoveInput> parse<MoveInput>(const Json& p) {
  MoveInput in;
  Fields f(p);
  f.required("sourcePath", in.source_path);
  f.required("destinationPath", in.destination_path);
  f.defaulted("overwrite", in.overwrite);
  return f.finish(std::move(in));
}

template <>
FileResult<DeleteInput> parse<DeleteInput>(const Json& p) {
  DeleteInput in;
  Fields f(p);
  f.required("path", in.path);
  f.defaulted("recursive", in.recursive);
  return f.finish(std::move(in));
}

template <>
FileResult<UndoInput> parse<UndoInput>(const Json& p) {
  UndoInput in;
  Fields f(p);
  f.required("undoToken", in.undo_token);
  return f.finish(std::move(in));
}

template <>
FileResult<UploadInput> parse<UploadInput>(const Json& p) {
  UploadInput in;
  Fields f(p);
  f.required("path", in.path);
  f.required("uploadUrl", in.upload_url);
  f.text_map("requiredHeaders", in.required_headers);
  // Kept as text; nothing here interprets it as a time.
  f.required("expiresAt", in.expires_at);
  return f.finish(std::move(in));
}

template <>
FileResult<WatchInput> parse<WatchInput>(const Json& p) {
  WatchInput in;
  Fields f(p);
  f.required("path", in.path);
  // A missing key means true here, whereas for mkdir and delete it means false.
  f.defaulted("recursive", in.recursive);
  f.optional("pattern", in.pattern);
  f.defaulted("timeoutSeconds", in.timeout_seconds);
  f.required("watchId", in.watch_id);
  f.required("threadId", in.thread_id);
  return f.finish(std::move(in));
}

}  // namespace qova_desktop_app_lib::files
