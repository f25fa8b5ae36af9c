#pragma once
// A fake release download host over HTTPS on 127.0.0.1: answers GETs from
// a table of routes by path, with optional chunked pacing, and records each
// request's host, path, Accept and Authorization headers. Reached under real
// names through the host map of client():
//
//   qova::peers::ReleaseHostPeer host({"releases.qova.test", "api.qova.test"});
//   host.set("/qova-desktop/channels.json", {200, catalog_json});
//   auto options = host.client();   // trusts the test CA, maps every name
//
// Signing for its packages: make_minisign_key() and minisign_sign() run the
// minisign tool (Debian's package) on files of the caller's folder.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/http.h"

namespace httplib {
class SSLServer;
}

namespace qova::peers {

// One response; chunks are written with pauses between them so that each
// reaches the client on its own.
struct ReleaseRoute {
  ReleaseRoute() = default;
  ReleaseRoute(int s, std::string b, bool announce = true, std::vector<std::size_t> ch = {}, bool h = false)
      : status(s), body(std::move(b)), announce_length(announce), chunks(std::move(ch)), hang(h) {}
  int status = 200;
  std::string body;
  bool announce_length = true;                               // false: chunked transfer, no Content-Length
  std::vector<std::size_t> chunks;                           // empty: one write
  bool hang = false;                                         // never answers until the peer stops
  std::vector<std::pair<std::string, std::string>> headers;  // sent besides the body's
};

struct ServedRequest {
  std::string host;  // the Host header without a port
  std::string path;
  std::string accept;
  std::string authorization;
};

class ReleaseHostPeer {
 public:
  explicit ReleaseHostPeer(std::vector<std::string> names = {"releases.qova.test"});
  ~ReleaseHostPeer();
  ReleaseHostPeer(const ReleaseHostPeer&) = delete;
  ReleaseHostPeer& operator=(const ReleaseHostPeer&) = delete;

  // Routes by path, whatever the host name; unknown paths answer 404.
  void set(const std::string& path, ReleaseRoute route);
  void remove(const std::string& path);
  // "https://<first name><path>".
  std::string url(const std::string& path) const;
  net::ClientOptions client() const;
  std::vector<ServedRequest> requests() const;
  std::size_t count(const std::string& path) const;
  std::vector<std::string> accept_headers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct MinisignKey {
  std::string pub_file;  // the key file's text
  std::string sec_path;
  std::string setting;  // base64 of the key file (the build setting's form)
};

// A new key pair without a password in `dir`, named `name`.pub/.sec.
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);
// The .minisig text of `file`, prehashed unless `legacy`.
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy = false,
                          const std::string& trusted_comment = "release 0.89.0");

// An update package made with tar: Qova.app/Contents/MacOS/qova-desktop-app
// ("#!/bin/sh\necho new\n", mode 0755), Contents/Resources/bridge/with
// space.mjs ("new bridge"), the relative link Contents/Resources/
// current.mjs to it, and Contents/Info.plist declaring `version` (none
// without one). Written as `dir`/Qova.app.tar.gz; returns its bytes.
std::string make_app_package(const std::filesystem::path& dir, const std::optional<std::string>& version = "0.89.0");
// The Info.plist of a bundle of `version`.
std::string info_plist(const std::string& version);

}  // namespace qova::peers
