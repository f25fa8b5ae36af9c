#include "platform/os/pulse_library.h"

#include "platform/base/shared_library.h"

namespace qova::os::pulse {
namespace {

using qova::base::bind_symbol;

bool bind_all(void* lib, Api& a) {
  bool ok = true;
  ok &= bind_symbol(lib, "pa_strerror", a.strerror);
  ok &= bind_symbol(lib, "pa_rtclock_now", a.rtclock_now);
  ok &= bind_symbol(lib, "pa_usec_to_bytes", a.usec_to_bytes);
  ok &= bind_symbol(lib, "pa_frame_size", a.frame_size);
  ok &= bind_symbol(lib, "pa_sample_spec_valid", a.sample_spec_valid);
  ok &= bind_symbol(lib, "pa_sample_format_to_string", a.sample_format_to_string);
  ok &= bind_symbol(lib, "pa_proplist_gets", a.proplist_gets);

  ok &= bind_symbol(lib, "pa_mainloop_new", a.mainloop_new);
  ok &= bind_symbol(lib, "pa_mainloop_get_api", a.mainloop_get_api);
  ok &= bind_symbol(lib, "pa_mainloop_prepare", a.mainloop_prepare);
  ok &= bind_symbol(lib, "pa_mainloop_poll", a.mainloop_poll);
  ok &= bind_symbol(lib, "pa_mainloop_dispatch", a.mainloop_dispatch);
  ok &= bind_symbol(lib, "pa_mainloop_free", a.mainloop_free);

  ok &= bind_symbol(lib, "pa_context_new", a.context_new);
  ok &= bind_symbol(lib, "pa_context_connect", a.context_connect);
  ok &= bind_symbol(lib, "pa_context_disconnect", a.context_disconnect);
  ok &= bind_symbol(lib, "pa_context_unref", a.context_unref);
  ok &= bind_symbol(lib, "pa_context_get_state", a.context_get_state);
  ok &= bind_symbol(lib, "pa_context_errno", a.context_errno);
  ok &= bind_symbol(lib, "pa_context_set_state_callback", a.context_set_state_callback);
  ok &= bind_symbol(lib, "pa_context_set_subscribe_callback", a.context_set_subscribe_callback);
  ok &= bind_symbol(lib, "pa_context_subscribe", a.context_subscribe);
  ok &= bind_symbol(lib, "pa_context_get_server_info", a.context_get_server_info);
  ok &= bind_symbol(lib, "pa_context_get_client_info_list", a.context_get_client_info_list);
  ok &= bind_symbol(lib, "pa_context_get_sink_info_by_name", a.context_get_sink_info_by_name);
  ok &= bind_symbol(lib, "pa_context_get_sink_input_info", a.context_get_sink_input_info);
  ok &= bind_symbol(lib, "pa_context_get_sink_input_info_list", a.context_get_sink_input_info_list);
  ok &= bind_symbol(lib, "pa_context_get_source_info_by_name", a.context_get_source_info_by_name);
  ok &= bind_symbol(lib, "pa_context_get_source_info_list", a.context_get_source_info_list);
  ok &= bind_symbol(lib, "pa_context_get_source_output_info_list", a.context_get_source_output_info_list);

  ok &= bind_symbol(lib, "pa_operation_get_state", a.operation_get_state);
  ok &= bind_symbol(lib, "pa_operation_cancel", a.operation_cancel);
  ok &= bind_symbol(lib, "pa_operation_unref", a.operation_unref);

  ok &= bind_symbol(lib, "pa_stream_new", a.stream_new);
  ok &= bind_symbol(lib, "pa_stream_unref", a.stream_unref);
  ok &= bind_symbol(lib, "pa_stream_get_state", a.stream_get_state);
  ok &= bind_symbol(lib, "pa_stream_get_context", a.stream_get_context);
  ok &= bind_symbol(lib, "pa_stream_set_state_callback", a.stream_set_state_callback);
  ok &= bind_symbol(lib, "pa_stream_set_read_callback", a.stream_set_read_callback);
  ok &= bind_symbol(lib, "pa_stream_set_monitor_stream", a.stream_set_monitor_stream);
  ok &= bind_symbol(lib, "pa_stream_connect_record", a.stream_connect_record);
  ok &= bind_symbol(lib, "pa_stream_disconnect", a.stream_disconnect);
  ok &= bind_symbol(lib, "pa_stream_cork", a.stream_cork);
  ok &= bind_symbol(lib, "pa_stream_readable_size", a.stream_readable_size);
  ok &= bind_symbol(lib, "pa_stream_peek", a.stream_peek);
  ok &= bind_symbol(lib, "pa_stream_drop", a.stream_drop);
  return ok;
}

}  // namespace

// Never closed: streams and loops may live until the process ends.
const Api* api() { return qova::base::open_library<Api>("libpulse.so.0", "[audio] libpulse", bind_all).api(); }

}  // namespace qova::os::pulse
