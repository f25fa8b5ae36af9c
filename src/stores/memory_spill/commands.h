#pragma once
// The spill commands of the main page:
//   memory_spill_open    {}                                  -> session id
//   memory_spill_begin   {session, bytes}                    -> record id
//   memory_spill_append  raw chunk; headers x-qova-cache-session,
//                        x-qova-cache-record, x-qova-cache-offset -> null
//   memory_spill_finish  {session, id}                       -> null
//   memory_spill_read    {session, id, offset, length}       -> raw bytes
//   memory_spill_remove  {session, id}                       -> null
//   memory_spill_clear   {session}                           -> null
// Every other window is refused. They take MemorySpillState as managed state.
#include <cstdint>
#include <optional>
#include <string_view>

#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::memory_spill {

void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

// The offset header: an optional "+" and one or more decimal digits, within
// 64 bits.
std::optional<std::uint64_t> parse_offset(std::string_view text);

}  // namespace qova_desktop_app_lib::memory_spill
