#pragma once
// Which version a signed release names: the trusted comment of a package's
// signature ("timestamp:1767225600\tfile:Qova-0.89.0-linux-x86_64.tar.gz")
// names a version only through its `file:` field, the name of the file
// that was signed; the rest of the comment is free text (dates, notes) and
// names nothing.
//
// The version field of a release file's name is the semantic version that
// follows the product name and a hyphen or an underscore (a "v" before it
// is allowed), or that begins the name: the first place in the name where
// N.N.N follows such a separator. It ends at a hyphen, an underscore, a
// '+' (build metadata is not part of the version), a dot before the
// extension (a dot followed by a letter), any other character that cannot
// go on a version, or the end of the name:
//   Qova-0.88.18-linux-x86_64.tar.gz   0.88.18
//   Qova_0.88.18+build.5.tar.gz        0.88.18
//   Qova_0.89.0.app.tar.gz             0.89.0
//   Qova-v0.89.0_amd64.deb             0.89.0
//   Qova.app.tar.gz                    none
// A pre-release is written with its own hyphen
// ("Qova-0.89.0-rc.1-linux-x86_64.tar.gz"), so a hyphen after the core can
// begin either a pre-release or the platform: the name names the offered
// version when the offered version, written out without its build
// metadata, stands at the field's place and one of the ends above follows
// it.
#include <optional>
#include <string>
#include <string_view>

namespace qova::shell::plugins::release_name {

// The version field of `file_name` as it reads up to the first end (the
// core and what follows it but a hyphen or a '+': "0.89.0.1"); none when
// the name has none.
std::optional<std::string> version_field(std::string_view file_name);

// Whether `file_name` names `offered` in its version field; the build
// metadata of either is ignored.
bool names_version(std::string_view file_name, std::string_view offered);

// A version other than `offered` that a trusted comment's `file:` fields
// name; none when each names `offered` or no version, or there is none.
std::optional<std::string> other_version_signed(std::string_view trusted_comment, std::string_view offered);

}  // namespace qova::shell::plugins::release_name
