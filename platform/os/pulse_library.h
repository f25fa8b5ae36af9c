#pragma once
// libpulse is opened when it is first called, not linked to the program:
// with the libraries it needs (its common part, libsndfile and the codecs
// behind it) it would be eleven more libraries for the loader to map and
// search at exec, before the first window. Its first call comes from the
// meeting watcher's first poll, one poll interval after start-up and so
// after the main window's load has begun, or from an audio capture.
//
// Only the headers are used at build time; the functions are called
// through the table below.
#include <pulse/pulseaudio.h>

namespace qova::os::pulse {

// The functions of libpulse this program calls, named without their "pa_".
struct Api {
  decltype(&::pa_strerror) strerror;
  decltype(&::pa_rtclock_now) rtclock_now;
  decltype(&::pa_usec_to_bytes) usec_to_bytes;
  decltype(&::pa_frame_size) frame_size;
  decltype(&::pa_sample_spec_valid) sample_spec_valid;
  decltype(&::pa_sample_format_to_string) sample_format_to_string;
  decltype(&::pa_proplist_gets) proplist_gets;

  decltype(&::pa_mainloop_new) mainloop_new;
  decltype(&::pa_mainloop_get_api) mainloop_get_api;
  decltype(&::pa_mainloop_prepare) mainloop_prepare;
  decltype(&::pa_mainloop_poll) mainloop_poll;
  decltype(&::pa_mainloop_dispatch) mainloop_dispatch;
  decltype(&::pa_mainloop_free) mainloop_free;

  decltype(&::pa_context_new) context_new;
  decltype(&::pa_context_connect) context_connect;
  decltype(&::pa_context_disconnect) context_disconnect;
  decltype(&::pa_context_unref) context_unref;
  decltype(&::pa_context_get_state) context_get_state;
  decltype(&::pa_context_errno) context_errno;
  decltype(&::pa_context_set_state_callback) context_set_state_callback;
  decltype(&::pa_context_set_subscribe_callback) context_set_subscribe_callback;
  decltype(&::pa_context_subscribe) context_subscribe;
  decltype(&::pa_context_get_server_info) context_get_server_info;
  decltype(&::pa_context_get_client_info_list) context_get_client_info_list;
  decltype(&::pa_context_get_sink_info_by_name) context_get_sink_info_by_name;
  decltype(&::pa_context_get_sink_input_info) context_get_sink_input_info;
  decltype(&::pa_context_get_sink_input_info_list) context_get_sink_input_info_list;
  decltype(&::pa_context_get_source_info_by_name) context_get_source_info_by_name;
  decltype(&::pa_context_get_source_info_list) context_get_source_info_list;
  decltype(&::pa_context_get_source_output_info_list) context_get_source_output_info_list;

  decltype(&::pa_operation_get_state) operation_get_state;
  decltype(&::pa_operation_cancel) operation_cancel;
  decltype(&::pa_operation_unref) operation_unref;

  decltype(&::pa_stream_new) stream_new;
  decltype(&::pa_stream_unref) stream_unref;
  decltype(&::pa_stream_get_state) stream_get_state;
  decltype(&::pa_stream_get_context) stream_get_context;
  decltype(&::pa_stream_set_state_callback) stream_set_state_callback;
  decltype(&::pa_stream_set_read_callback) stream_set_read_callback;
  decltype(&::pa_stream_set_monitor_stream) stream_set_monitor_stream;
  decltype(&::pa_stream_connect_record) stream_connect_record;
  decltype(&::pa_stream_disconnect) stream_disconnect;
  decltype(&::pa_stream_cork) stream_cork;
  decltype(&::pa_stream_readable_size) stream_readable_size;
  decltype(&::pa_stream_peek) stream_peek;
  decltype(&::pa_stream_drop) stream_drop;
};

// The table, filled by the first call from any thread. Null when
// libpulse.so.0 cannot be opened or lacks one of the functions (said once
// on stderr); callers then answer as when no sound server can be reached.
const Api* api();

}  // namespace qova::os::pulse
