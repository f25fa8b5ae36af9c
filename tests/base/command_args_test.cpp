/*
 * Looks keys up in a command's JSON arguments and checks the error sentences word for word. A
 * missing key and an invalid value share the same opening, and both name the key and the command.
 */
#include "platform/base/command_args.h"

#include <gtest/gtest.h>

namespace qova::base {
namespace {

using Json = CommandArgs::Json;

TEST(CommandArgs, MissingAndInvalidKeysSayTheCommandAndTheKey) {
  CommandArgs args("plugin:fs|stat", Json{{"path", 3}});
  auto missing = args.require("mode");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "invalid args `mode` for command `plugin:fs|stat`: command plugin:fs|stat missing required key mode");
  EXPECT_EQ(args.invalid("path", "invalid type: expected a string").message,
            "invalid args `path` for command `plugin:fs|stat`: invalid type: expected a string");
}

TEST(CommandArgs, NullIsAValueAndNonObjectsHaveNoKeys) {
  // A null stays visible, so that a reader can say "invalid type: null".
  CommandArgs args("greet", Json{{"name", nullptr}});
  const Json* name = args.find("name");
  // The pointer tells presence and not content: a null pointer means no such key, while a JSON
  // null is found and also satisfies require().
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(name->is_null());
  EXPECT_TRUE(args.require("name").has_value());

  for (const Json& shape : {Json(nullptr), Json::array({"name"}), Json("name"), Json(5)}) {
    CommandArgs odd("greet", shape);
    EXPECT_EQ(odd.find("name"), nullptr) << shape.dump();
    // Arguments of another shape are replaced by an object, so lookups report a missing key
    // instead of failing on the type.
    EXPECT_TRUE(odd.json().is_object()) << shape.dump();
    EXPECT_EQ(odd.require("name").error().message,
              "invalid args `name` for command `greet`: command greet missing required key name");
  }
}

}  // namespace
}  // namespace qova::base
