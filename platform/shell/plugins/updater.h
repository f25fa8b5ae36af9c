#pragma once
// The updater: asks one release endpoint for its manifest, decides with a
// comparator whether the release it names is an update, downloads the
// package with progress, verifies its minisign signature with the
// configured public key and installs it by replacing the installed tree.
//
// Manifest (JSON object, read with the strict reader):
//   {"version": "0.89.0",                 required, non-empty text
//    "notes": "...", "pub_date": "...",   optional texts
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// or, for a manifest made for one platform, "url" and "signature" at the top
// level. "signature" is the .minisig file's text or its base64.
//
// Guarantees and limits:
//  - The manifest request has a total time-out (20 s by default) and follows
//    no redirects; the endpoint and the package URL must be https URLs.
//  - The download has no overall time-out (only the HTTP client's connect
//    time-out), follows up to 10 redirects to https URLs (one elsewhere is
//    refused as its status is), and is cancellable through its token.
//  - The chunk callback runs on the downloading thread once per received
//    chunk, in order, with the chunk's length and the announced size (the
//    Content-Length when it is a plain decimal number, otherwise none);
//    never before the response status is known to be a success.
//  - download() writes the package to a private temporary file as it
//    arrives (unlinked: it goes with the last Package that holds it) and
//    verifies the signature over the same bytes on the way, so memory does
//    not grow with the package's size. It returns a Package only after the
//    signature verified, and only download() makes one: install() cannot
//    be given bytes that were not verified.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/net/http.h"
#include "platform/rt/cancel.h"
#include "platform/shell/plugins/minisign.h"

namespace qova::shell::plugins::updater {

// The release a manifest names, for this platform.
struct RemoteRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  nlohmann::ordered_json raw;  // the whole manifest
};

// Decides whether `remote` is an update for the running `current_version`.
using Comparator = std::function<bool(std::string_view current_version, const RemoteRelease& remote)>;

// (chunk length, announced total or none)
using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;

struct Config {
  std::vector<std::string> endpoints;  // exactly one is supported
  std::string public_key;              // minisign public key (see minisign.h for forms)
  std::string current_version;
  std::string target = "linux-x86_64";  // the key under "platforms"
  std::chrono::milliseconds timeout{20'000};
  Comparator comparator;  // empty: offer a remote version greater than the current one
  // The installed tree that install() replaces; empty: none, and install()
  // fails (default_updater_config() sets running_bundle()).
  std::filesystem::path install_dir;
  // Where download() makes its temporary file; empty: the system's
  // temporary folder.
  std::filesystem::path download_dir;
  net::ClientOptions http;
};

// A downloaded package whose signature verified: an unlinked temporary
// file of this process.
class Package {
 public:
  std::uint64_t size() const { return size_; }
  // Up to `buffer`'s size of bytes from `offset`; 0 at the end.
  base::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;

 private:
  friend class Update;
  base::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

class Update {
 public:
  const std::string& version() const { return release_.version; }
  const std::string& current_version() const { return current_version_; }
  const RemoteRelease& release() const { return release_; }

  // Downloads and verifies the package. The error text of a refused status
  // is "Download request failed with status: {code} {reason}".
  base::Result<Package> download(const ChunkCallback& on_chunk,
                                 const rt::CancelToken& cancel = rt::CancelToken::never()) const;
  // Installs `package`, when it is the release this update offers: its
  // Info.plist declares this version and its signature's trusted comment
  // names no other.
  base::Result<void> install(const Package& package) const;
  base::Result<void> download_and_install(const ChunkCallback& on_chunk,
                                          const rt::CancelToken& cancel = rt::CancelToken::never()) const;

 private:
  friend class Updater;
  RemoteRelease release_;
  std::string current_version_;
  minisign::PublicKey key_;
  std::filesystem::path install_dir_;
  std::filesystem::path download_dir_;
  std::shared_ptr<const net::HttpClient> http_;
};

class Updater {
 public:
  // Fails with a sentence when there is not exactly one endpoint, it is not
  // an https URL, the public key is not a minisign key, or the HTTP client
  // cannot be made.
  static base::Result<Updater> create(Config config);

  // Fetches the manifest and asks the comparator. None: no update.
  base::Result<std::optional<Update>> check(const rt::CancelToken& cancel = rt::CancelToken::never()) const;

  const Config& config() const { return config_; }

 private:
  Config config_;
  minisign::PublicKey key_;
  std::shared_ptr<const net::HttpClient> http_;
};

// Reads a manifest's release for `target`.
base::Result<RemoteRelease> parse_manifest(std::string_view body, std::string_view target);

// The bundle folder ("/opt/Qova.app") holding `executable`; none when no
// component ends in ".app".
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

// The bundle that held the running executable when first asked; none when
// it is not in one. Asked at start-up: once an install has swapped the
// tree, /proc/self/exe names the old tree, moved aside and removed.
std::optional<std::filesystem::path> running_bundle();

}  // namespace qova::shell::plugins::updater
