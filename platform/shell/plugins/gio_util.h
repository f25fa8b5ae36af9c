#pragma once
// Small ownership helpers for GLib objects used by the plugins.
#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/base/error.h"

namespace qova::shell::plugins::gio {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct CharFree {
  void operator()(char* p) const { g_free(p); }
};
using CharPtr = std::unique_ptr<char, CharFree>;

// A bus connection: the session bus for an empty address, otherwise a new
// connection to that address (tests' private buses).
base::Result<Object<GDBusConnection>> connect_bus(const std::string& address);

// True when the error says nobody owns the called name.
bool is_service_missing(const GError* error);

}  // namespace qova::shell::plugins::gio
