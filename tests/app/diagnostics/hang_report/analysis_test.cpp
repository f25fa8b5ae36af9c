#include "src/diagnostics/hang_report/analysis.h"

#include <gtest/gtest.h>

namespace hr = qova_desktop_app_lib::hang_report;

namespace {

hr::SampleFrame F(std::string function, std::string library, std::uint64_t count = 10) {
  return {std::move(function), std::move(library), count};
}

// A call-graph text from (depth level, count, function, library) rows.
struct Row {
  int level;
  int count;
  const char* function;
  const char* library;
};
std::string graph(std::initializer_list<Row> rows, const char* second_thread_rows = "") {
  std::string out =
      "Process:         qova-desktop-app [501]\nCall graph:\n    900 Thread_1   DispatchQueue_1: com.apple.main-thread "
      " (serial)\n";
  for (const auto& r : rows)
    out += "    + " + std::string(r.level * 2, ' ') + std::to_string(r.count) + " " + r.function + "  (in " +
           r.library + ") + 12  [0x1000]\n";
  out += "    900 Thread_2\n";
  out += second_thread_rows;
  return out;
}

}  // namespace

TEST(ParseLine, ReadsCountFunctionLibraryAndDepth) {
  auto l = hr::parse_line("    +   ! 2637 -[NSApplication run]  (in AppKit) + 586  [0x7ff8]");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (hr::Line{"-[NSApplication run]", "AppKit", 2637, 10}));
  l = hr::parse_line("12 main  (in qova-desktop-app)");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (hr::Line{"main", "qova-desktop-app", 12, 0}));
  l = hr::parse_line("  : | 3 _ZN20qova_desktop_app_lib3runEv  (in qova-desktop-app) + 1");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->function, "qova_desktop_app_lib::run");
  EXPECT_EQ(l->depth, 6u);

  for (const char* bad : {"", "Call graph:", "    + main  (in x)", "  12 main (no library)", "x 12 main  (in lib)",
                          "    + 99999999999999999999 main  (in qova-desktop-app)"})
    EXPECT_FALSE(hr::parse_line(bad)) << bad;
  EXPECT_TRUE(hr::parse_line("    + 18446744073709551615 main  (in a)"));
}

TEST(ReadableSymbol, DemanglesAndCleansNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"_ZN20qova_desktop_app_lib3runEv", "qova_desktop_app_lib::run"},
      {"_ZN20qova_desktop_app_lib10hang_watch8run_loopERKSt8functionIFbvEE",
       "qova_desktop_app_lib::hang_watch::run_loop"},
      {"_ZN3std2rt10lang_start17h0123456789abcdefE", "std::rt::lang_start"},
      // ABI tags say nothing about where the time went.
      {"_ZNK4qova5Store6lookupB5cxx11ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE", "qova::Store::lookup"},
      {"qova_desktop_app_lib::tray::label_for[abi:cxx11]", "qova_desktop_app_lib::tray::label_for"},
      {"ns::Store::name[abi:cxx11]() const", "ns::Store::name() const"},
      {"a[abi:]b[abi:x y]", "a[abi:]b[abi:x y]"},
      {"g_main_context_dispatch", "g_main_context_dispatch"},
      {"$LT$alloc..vec..Vec$LT$T$GT$$u20$as$u20$core..ops..Drop$GT$::drop::h0123456789abcdef",
       "<alloc..vec..Vec<T> as core..ops..Drop>::drop"},
      {"core..ptr..drop_in_place$LT$u8$GT$::h00112233445566ff", "core::ptr::drop_in_place<u8>"},
      {"a$RF$b$BP$c$LP$d$RP$e$C$f$u27$g$u3b$h$u5b$i$u5d$j$u7b$k$u7d$", "a&b*c(d)e,f'g;h[i]j{k}"},
      {"x::h0123456789ABCDEF", "x::h0123456789ABCDEF"},
      {"x::h0123456789abcde", "x::h0123456789abcde"},
      {"???", "???"},
  };
  for (const auto& c : cases) EXPECT_EQ(hr::readable_symbol(c.in), c.out) << c.in;
}

TEST(MainThreadLines, OnlyTheFirstThreadAfterTheCallGraphCounts) {
  EXPECT_TRUE(hr::main_thread_lines("no graph\n    + 5 main  (in a)\n").empty());
  EXPECT_FALSE(hr::analyze_sample("Call graph:\n    5 Thread_1\n\n    6 Thread_2\n    + 6 main  (in a)\n"));
  EXPECT_FALSE(hr::analyze_sample(""));

  const std::string text =
      "Call graph:\r\n    + 7 before_header  (in a)\r\n    9 Thread_1\r\n\r\n    + 9 main  (in a)\r\n"
      "    +   9 work  (in a)\r\n    9 Thread_2\r\n    + 100 other  (in b)\r\n";
  const auto lines = hr::main_thread_lines(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].function, "main");
  EXPECT_EQ(lines[1].function, "work");
}

TEST(HeaviestPath, FollowsTheHeaviestChildEarliestOnATie) {
  const auto lines = hr::main_thread_lines(graph(
      {
          {0, 100, "main", "app"},
          {1, 40, "light", "app"},
          {2, 40, "light_child", "app"},
          {1, 60, "heavy", "app"},
          {2, 30, "tie_first", "app"},
          {3, 30, "deep", "app"},
          {2, 30, "tie_second", "app"},
      },
      "    + 1000 thread_two_frame  (in app)\n"));
  const auto path = hr::heaviest_path(lines);
  EXPECT_EQ(path, (std::vector<hr::SampleFrame>{F("main", "app", 100), F("heavy", "app", 60), F("tie_first", "app", 30),
                                                F("deep", "app", 30)}));
}

TEST(Summarize, DecidesOriginCulpritAndWait) {
  struct Case {
    const char* name;
    std::vector<hr::SampleFrame> path;
    hr::HangOrigin origin;
    std::size_t culprit;
    std::optional<std::string> waiting_on;
  };
  const std::string app(hr::kOwnImage);
  const Case cases[] = {
      {"idle run loop",
       {F("main", app), F("qova_desktop_app_lib::run", app), F("-[NSApplication run]", "AppKit"),
        F("__CFRunLoopServiceMachPort", "CoreFoundation"), F("mach_msg2_trap", "libsystem_kernel.dylib")},
       hr::HangOrigin::idle,
       4,
       std::nullopt},
      {"timer into own code waiting on a lock",
       {F("main", app), F("qova_desktop_app_lib::run", app), F("__NSFireTimer", "Foundation"),
        F("qova_desktop_app_lib::tray::refresh", app), F("std::sync::Mutex::lock", app),
        F("_pthread_mutex_firstfit_lock_wait", "libsystem_pthread.dylib"),
        F("__psynch_mutexwait", "libsystem_kernel.dylib")},
       hr::HangOrigin::app,
       3,
       "a lock"},
      {"call-out without program frame",
       {F("main", app), F("_dispatch_client_callout", "libdispatch.dylib"), F("CGSSomething", "SkyLight"),
        F("mach_msg", "libsystem_kernel.dylib")},
       hr::HangOrigin::system,
       2,
       std::nullopt},
      {"call-out as the innermost frame",
       {F("main", app), F("_dispatch_client_callout", "libdispatch.dylib")},
       hr::HangOrigin::system,
       1,
       std::nullopt},
      {"waiting on a framework below the kernel",
       {F("main", app), F("__NSFireTimer", "Foundation"), F("qova_desktop_app_lib::power::check", app),
        F("IOServiceOpen", "IOKit"), F("mach_msg", "libsystem_kernel.dylib")},
       hr::HangOrigin::app,
       2,
       "IOKit"},
      {"only libraries not waited on below",
       {F("main", app), F("__NSFireTimer", "Foundation"), F("qova_desktop_app_lib::files::read", app),
        F("read", "libsystem_kernel.dylib"), F("memcpy", "libsystem_platform.dylib")},
       hr::HangOrigin::app,
       2,
       std::nullopt},
      {"kernel then framework",
       {F("main", app), F("_IS_CALLING_OUT_x", "CoreFoundation"), F("qova_desktop_app_lib::a", app),
        F("syscall", "libsystem_kernel.dylib"), F("Foo", "AudioToolbox")},
       hr::HangOrigin::app,
       2,
       "AudioToolbox"},
      {"program frame without call-out or idle",
       {F("main", app), F("qova_desktop_app_lib::run", app), F("qova_desktop_app_lib::setup", app),
        F("std::thread::sleep", app), F("nanosleep", "libsystem_c.dylib")},
       hr::HangOrigin::app,
       2,
       std::nullopt},
      {"program frame without the own prefix",
       {F("main", app), F("tao::event_loop::run", app), F("nanosleep", "libsystem_c.dylib")},
       hr::HangOrigin::app,
       1,
       std::nullopt},
      {"program frame above the call-out does not count",
       {F("main", app), F("qova_desktop_app_lib::run", app), F("qova_desktop_app_lib::shell", app),
        F("_dispatch_call_block_and_release", "libdispatch.dylib"), F("CFRunLoopWakeUp", "CoreFoundation")},
       hr::HangOrigin::system,
       4,
       std::nullopt},
      {"program frame with idle marker and no call-out",
       {F("main", app), F("qova_desktop_app_lib::shell::pump", app),
        F("_BlockUntilNextEventMatchingListInMode", "HIToolbox"), F("mach_msg", "libsystem_kernel.dylib")},
       hr::HangOrigin::idle,
       3,
       std::nullopt},
      {"nothing known", {F("start", "dyld"), F("foo", "libbar")}, hr::HangOrigin::system, 1, std::nullopt},
      // Linux: every stack passes the GLib loop; only its dispatch and poll mark anything.
      {"linux idle in g_poll",
       {F("main", app), F("qova_desktop_app_lib::run", app), F("g_main_loop_run", "libglib-2.0.so.0"),
        F("g_main_context_iterate.constprop.0", "libglib-2.0.so.0"), F("g_poll", "libglib-2.0.so.0"),
        F("poll", "libc.so.6")},
       hr::HangOrigin::idle,
       5,
       std::nullopt},
      {"linux dispatch into own code blocked in libc",
       {F("main", app), F("qova_desktop_app_lib::run", app), F("g_main_loop_run", "libglib-2.0.so.0"),
        F("g_main_dispatch", "libglib-2.0.so.0"), F("qova_desktop_app_lib::lib::on_command", app),
        F("clock_nanosleep", "libc.so.6")},
       hr::HangOrigin::app,
       4,
       std::nullopt},
      {"linux dispatch into own code blocked on a mutex",
       {F("main", app), F("g_main_context_dispatch", "libglib-2.0.so.0"), F("qova_desktop_app_lib::files::save", app),
        F("pthread_mutex_lock", "libc.so.6"), F("__lll_lock_wait", "libc.so.6")},
       hr::HangOrigin::app,
       2,
       "a lock"},
      {"linux dispatch into a library waiting on another",
       {F("main", app), F("g_main_dispatch", "libglib-2.0.so.0"), F("gtk_widget_draw", "libgtk-3.so.0"),
        F("read", "libc.so.6"), F("XReply", "libX11.so.6")},
       hr::HangOrigin::system,
       2,
       "libX11.so.6"},
  };
  for (const auto& c : cases) {
    auto s = hr::summarize(c.path);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->origin, c.origin) << c.name;
    EXPECT_EQ(s->culprit, c.path[c.culprit]) << c.name;
    EXPECT_EQ(s->waiting_on, c.waiting_on) << c.name;
    EXPECT_EQ(s->path, c.path) << c.name;
  }
  EXPECT_FALSE(hr::summarize({}));
  EXPECT_EQ(hr::origin_name(hr::HangOrigin::app), "app");
  EXPECT_EQ(hr::origin_name(hr::HangOrigin::system), "system");
  EXPECT_EQ(hr::origin_name(hr::HangOrigin::idle), "idle");
}
