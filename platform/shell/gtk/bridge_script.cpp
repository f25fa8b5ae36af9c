/*
 * Builds the JavaScript that gives a page of the application its `invoke` and `listen` functions,
 * by filling the markers of a template with the origin, the key and the names shared with the
 * native side. In the page, `invoke` posts a command with the key, and the answer's
 * "x-qova-answer" header decides how the promise settles. `listen` files a handler under its event
 * name and has `subscribe` open a stream, whose lines go through `deliverLines` to `deliver`. Both
 * work on state held in the script's closure, so `__QOVA__` is defined last, once that state is
 * set up.
 */
#include <string>
#include <string_view>

#include "platform/shell/gtk/gtk_app.h"
#include "platform/shell/gtk/web_extension/events_protocol.h"

namespace qova::shell::gtk {
namespace {

// Runs at document start in top frames. Only a top frame whose scheme,
// host and port are exactly the app origin's gets the page API; any other
// returns before touching anything, so the per-launch key never reaches its
// scripts.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  var SCHEME = "@SCHEME@:", HOST = "@HOST@", KEY = "@KEY@";
  try {
    if (window.top !== window.self) return;
    if (location.protocol !== SCHEME || location.hostname !== HOST || location.port !== "") return;
  } catch (e) { return; }
  if (Object.prototype.hasOwnProperty.call(window, "__QOVA__")) return;
  var base = SCHEME + "//" + HOST + "/__qova__/ipc/";
  var doFetch = window.fetch.bind(window);
  var isView = ArrayBuffer.isView;
  var stringify = JSON.stringify, parse = JSON.parse;
  // The objects that hold the key have no prototype: a getter a page puts
  // on Object.prototype is never reached through them (fetch reads every
  // member of its options, present or not).
  var bare = Object.create.bind(Object, null), ownKeys = Object.keys;
  // The headers this API sets or leaves out itself: a page's header of
  // such a name, in any case, is dropped.
  var lower = Function.prototype.call.bind(String.prototype.toLowerCase);
  var control = bare();
  @CONTROL@.forEach(function (name) { control[name] = true; });
  function pageHeader(headers, name, value) {
    if (control[lower(name)] !== true) headers[name] = value;
  }
  var listeners = new Map();
  var nextId = 1;
  // A body above PART bytes goes in parts, one request each, so that the
  // application never holds more than a part of it twice over.
  var PART = @PART@;
  var encoder = new TextEncoder();
  var nextUpload = 1;

  function invoke(command, args, options) {
    var headers = bare();
    headers["x-qova-key"] = KEY;
    if (native && typeof native.answer === "function") headers["@HOLD@"] = "1";
    var body;
    if (args instanceof ArrayBuffer || isView(args)) {
      var extra = (options && options.headers) || {};
      if (typeof Headers !== "undefined" && extra instanceof Headers) {
        extra.forEach(function (v, k) { pageHeader(headers, String(k), String(v)); });
      } else {
        ownKeys(extra).forEach(function (k) { pageHeader(headers, k, String(extra[k])); });
      }
      headers["x-qova-payload"] = "raw";
      headers["content-type"] = "application/octet-stream";
      body = args;
      headers["x-qova-length"] = String(body.byteLength);
    } else {
      headers["x-qova-payload"] = "json";
      headers["content-type"] = "application/json";
      body = stringify(args === undefined || args === null ? {} : args);
      // Code units: at most the UTF-8 bytes, exactly them for ASCII text.
      headers["x-qova-length"] = String(body.length);
    }
    var url = base + encodeURIComponent(String(command));
    var send = function (part) {
      var init = bare();
      init.method = "POST";
      init.headers = headers;
      init.body = part;
      init.cache = "no-store";
      init.credentials = "omit";
      return doFetch(url, init);
    };
    var sent;
    if (typeof body === "string" && body.length > PART / 3) {
      body = encoder.encode(body);
      headers["x-qova-length"] = String(body.byteLength);
    }
    if (typeof body !== "string" && body.byteLength > PART) {
      var bytes = body instanceof ArrayBuffer ? new Uint8Array(body)
                                              : new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
      var upload = String(nextUpload++), count = Math.ceil(bytes.byteLength / PART);
      var step = function (i) {
        headers["x-qova-part"] = upload + "/" + i + "/" + count;
        return send(bytes.subarray(i * PART, Math.min(bytes.byteLength, (i + 1) * PART))).then(function (r) {
          return i + 1 < count && r.headers.get("x-qova-answer") === "part" ? step(i + 1) : r;
        });
      };
      sent = step(0);
    } else {
      sent = send(body);
    }
    return sent.then(function (r) {
      var kind = r.headers.get("x-qova-answer");
      if (kind === "bytes") return r.arrayBuffer();
      if (kind === "json") return r.text().then(parse);
      if (kind === "@HELD@") return takeHeld(r.headers.get("@HELD_ID@"), Number(r.headers.get("@HELD_LENGTH@")));
      return r.text().then(function (t) { throw t; });
    }, function (e) {
      throw "The call of " + command + " could not reach the application: " + e;
    });
  }

  // A large answer the application holds for the extension to take,
  // parsed there from the bytes as they are.
  function takeHeld(id, length) {
    return new Promise(function (resolve, reject) {
      var asked = native.answer(KEY, String(id), length, function (ok, value) {
        (ok ? resolve : reject)(value);
      });
      if (!asked) reject("The answer could not be taken from the application.");
    });
  }

  // Events come through one stream per page, opened for the names that
  // have listeners and opened again when those names change: the new one
  // replaces the old in the application before the old is let go, so no
  // event falls between the two. Without listeners there is no stream.
  // With the application's web-process extension the stream is read there
  // and its lines come to `native`'s handler; else it is the body of a
  // request on the scheme.
  var native = null;
  if (Object.prototype.hasOwnProperty.call(window, "@NATIVE@")) {
    native = window["@NATIVE@"];
    delete window["@NATIVE@"];
  }
  var stream = null;
  function subscribe() {
    var names = Array.from(listeners.keys()).sort();
    var wanted = stringify(names);
    if (stream && stream.names === wanted) return stream.ready;
    var old = stream;
    stream = null;
    if (names.length === 0) {
      if (old) old.stop();
      return Promise.resolve();
    }
    var s = {names: wanted};
    stream = s;
    s.ready = (native ? openNative(s) : openStream(s)).then(function (opened) {
      // The application ended the old stream when it opened this one; read
      // by the extension, the old one is read to its end, so that the
      // lines it still holds are delivered.
      if (old && (!native || !opened)) old.stop();
    });
    return s.ready;
  }
  function ended(s) {
    if (stream !== s) return;
    stream = null;
    if (listeners.size) setTimeout(subscribe, 250);
  }
  function deliverLines(text) {
    var lines = text.split("\n");
    for (var i = 0; i < lines.length; i++) {
      if (lines[i]) { var m = parse(lines[i]); deliver(m[0], m[1]); }
    }
  }
  function openNative(s) {
    return new Promise(function (resolve) {
      var open = false;
      var refused = function () {
        // Tried again only when the names change.
        if (stream === s) stream = null;
        resolve(false);
      };
      var id = native.open(KEY, s.names, function (kind, text) {
        if (kind === "lines") return deliverLines(text);
        if (kind === "open") { open = true; return resolve(true); }
        if (!open) return refused();
        ended(s);
      });
      s.stop = function () { native.close(id); };
      if (!id) refused();
    });
  }
  function openStream(s) {
    var abort = new AbortController();
    s.stop = function () { abort.abort(); };
    var headers = bare();
    headers["x-qova-key"] = KEY;
    headers["x-qova-events"] = s.names;
    var init = bare();
    init.method = "POST";
    init.headers = headers;
    init.cache = "no-store";
    init.credentials = "omit";
    init.signal = abort.signal;
    var end = function () { ended(s); };
    return doFetch(SCHEME + "//" + HOST + "/__qova__/events", init).then(function (r) {
      if (!r.ok || !r.body) {
        // Refused: tried again only when the names change.
        if (stream === s) stream = null;
        return false;
      }
      var reader = r.body.getReader(), decoder = new TextDecoder(), text = "";
      var pump = function () {
        return reader.read().then(function (chunk) {
          if (chunk.done) return end();
          text += decoder.decode(chunk.value, {stream: true});
          var nl = text.lastIndexOf("\n");
          if (nl >= 0) {
            deliverLines(text.slice(0, nl));
            text = text.slice(nl + 1);
          }
          return pump();
        });
      };
      pump().catch(end);
      return true;
    }, end);
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function.");
    var id = nextId++;
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Map(); listeners.set(name, set); }
    set.set(id, handler);
    var unlisten = function unlisten() {
      var s = listeners.get(name);
      if (s) { s.delete(id); if (s.size === 0) { listeners.delete(name); subscribe(); } }
    };
    // Resolved once the application delivers the event to this page (by
    // the stream a later listen may have opened meanwhile).
    return subscribe().then(function () { return stream && stream.ready; }).then(function () { return unlisten; });
  }

  function deliver(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.values()).forEach(function (h) {
      try { h(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  Object.defineProperty(window, "__QOVA__", {
    value: Object.freeze({invoke: invoke, listen: listen}),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

// Replaces every `from` in `s`, in place and from left to right. `from` must not be empty: an
// empty one is found at every position, so the loop would never end. A `from` that does not occur
// leaves `s` as it was, without an error, so a misspelt marker would stay in the script.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again and the loop ends. With "@HOST@" found at p and "localhost" put in its place, 6
  // characters become 9 and the next search starts at p + 9.
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

}  // namespace

// Gives the finished script for one origin and key. The arguments go into double-quoted JavaScript
// strings without escaping, so they must hold no quote, backslash or line break; the key that the
// windows pass is hex text. Each replacement also runs over the values put in before it, so no
// value may contain a marker that is replaced later.
std::string bridge_script(std::string_view origin_scheme, std::string_view origin_host, std::string_view key) {
  std::string s(kScript);
  replace_all(s, "@SCHEME@", origin_scheme);
  // A bare host name, without a port: the script compares it with `location.hostname` and wants
  // `location.port` to be empty.
  replace_all(s, "@HOST@", origin_host);
  replace_all(s, "@KEY@", key);
  // This marker stands in three places: the test for the property, its reading and its deletion.
  // The script takes the object into its closure and removes it from `window`. The property has to
  // be configurable, since a failed `delete` throws in strict mode and the script would end before
  // it defines `__QOVA__`.
  replace_all(s, "@NATIVE@", kEventsGlobal);
  // Sent as "1" only when the extension's object has an `answer` function, so an answer is held
  // only for a page that can take it.
  replace_all(s, "@HOLD@", kHoldAnswersHeader);
  replace_all(s, "@HELD_ID@", kHeldAnswerIdHeader);
  replace_all(s, "@HELD_LENGTH@", kHeldAnswerLengthHeader);
  // Compared with the "x-qova-answer" header, after "bytes" and "json". It must differ from both
  // and from "part", which asks for the next part of a body. A kind that the script does not know
  // makes the call reject with the answer's text.
  replace_all(s, "@HELD@", kHeldAnswerKind);
  // Goes in as a bare number, not a string, since the script calculates with it. If it were 300, a
  // body of 700 bytes would go as ceil(700 / 300) = 3 parts of 300, 300 and 100 bytes. JSON text
  // of up to 100 code units would go as it is, because a UTF-16 code unit takes at most 3 bytes in
  // UTF-8; longer text is encoded first to learn its real size.
  replace_all(s, "@PART@", std::to_string(kBodyPartBytes));
  // A JavaScript array literal, built as text. It starts with the bracket alone, so a size above 1
  // means that a name is already in it.
  std::string control = "[";
  // For the names a and b the text grows from [ to ["a" and then to ["a", "b". The names have to
  // be in lower case: the script lowers a page's header name before it looks it up, but stores
  // these as they are.
  for (std::string_view name : kBridgeHeaders) control.append(control.size() > 1 ? ", \"" : "\"").append(name) += '"';
  // The closing bracket is added here, so an empty list gives [], whose `forEach` does nothing.
  // The marker starts a statement in the script, and the semicolon before it has to stay: without
  // it the bracket would be read as an index into the value before.
  replace_all(s, "@CONTROL@", control + "]");
  return s;
}

}  // namespace qova::shell::gtk
