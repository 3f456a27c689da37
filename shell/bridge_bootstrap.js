(function () {
  'use strict';
  if (window !== window.top) return;
  // The program's own page (the console), as against a page of the network.
  var own = (location.protocol === '@SCHEME@:' && location.host === 'localhost') ||
            location.origin === '@DEV_ORIGIN@';
  if (!@ANY_ORIGIN@ && !own) return;
  var transport = window.qt && window.qt.webChannelTransport;
  if (!transport || typeof transport.send !== 'function') return;
  @PLATFORM@
  // The globals and methods this script calls later are taken now, before
  // any script or frame of the page runs: they may replace them, never what
  // is held here. Its stores have no prototype to hook, and the channel's
  // messages are made and read without a method the page can reach. Bound
  // now: a page script that replaces Function.prototype.call later sees
  // neither the send nor the transport.
  var callOn = Function.prototype.call;
  var sendOn = callOn.bind(transport.send), slice = callOn.bind(String.prototype.slice);
  var parse = JSON.parse, stringify = JSON.stringify, toText = String, NativePromise = Promise;
  var later = setTimeout, store = Object.create, logError = console.error.bind(console);
  var Bytes = Uint8Array, subarray = callOn.bind(Bytes.prototype.subarray), apply = Reflect.apply;
  var fromCharCode = String.fromCharCode, base64 = btoa;
  // Only this script sends on the channel, and the engine hands the host's
  // messages to qt.webChannelTransport.onmessage, looked up anew each time:
  // on our own page the name stays, fixed, on a frozen object that leads
  // here. A page of the network keeps the name as the engine made it, for
  // its own scripts to use; replacing it silences only that page's channel.
  if (own) Object.defineProperty(window, 'qt', {
    value: Object.freeze({ webChannelTransport: Object.freeze({
      onmessage: function (message) { return transport.onmessage(message); }
    }) }),
    writable: false,
    configurable: false
  });
  // The web channel's protocol, spoken here with the host's object `ipc`.
  // The indices of its signals come with this script, not from the channel,
  // where a page script could answer first.
  var SIGNAL = 1, INVOKE = 6, CONNECT = 7, REPLY = @REPLY_SIGNAL@, EVENT = @EVENT_SIGNAL@, nextMessage = 1;
  function post(text) { sendOn(transport, text); }
  // A method call leaves as text made here, each argument (a string, number
  // or boolean) turned into JSON on its own: no toJSON is ever asked. Its
  // response says nothing: the call's answer comes as a signal.
  function call(m) {
    var args = m.args, text = '';
    for (var i = 0; i < args.length; i++) text += (i ? ',' : '') + stringify(args[i]);
    post('{"type":' + INVOKE + ',"object":"ipc","method":' + stringify(m.method) + ',"args":[' + text +
         '],"id":' + nextMessage++ + '}');
  }
  var callbacks = store(null), pending = store(null), nextCallback = 1, nextCall = 1;
  // This document's name in every message: call ids start at 1 in every
  // document, and the host drops what an earlier one sends or is answered.
  var doc = (function () {
    var bytes = new Uint8Array(16), text = 'd';
    crypto.getRandomValues(bytes);
    for (var i = 0; i < bytes.length; i++) text += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return text;
  })();
  transport.onmessage = function (message) {
    var data = message && message.data, m;
    if (typeof data !== 'string') return;
    try { m = parse(data); } catch (e) { return; }
    if (m === null || typeof m !== 'object' || m.type !== SIGNAL || m.object !== 'ipc') return;
    if (m.signal === REPLY) replied(m.args[0], m.args[1], m.args[2], m.args[3]);
    else if (m.signal === EVENT) heard(m.args[0], m.args[1], m.args[2]);
  };
  // The document opens as the engine creates it, with the key the host put
  // into this script alone: a name without it never takes over the channel.
  call({ method: 'opens', args: [doc, '@KEY@'] });
  post('{"type":' + CONNECT + ',"object":"ipc","signal":' + REPLY + '}');
  post('{"type":' + CONNECT + ',"object":"ipc","signal":' + EVENT + '}');
  function replied(from, id, ok, payload) {
    if (from !== doc) return;
    var waiting = pending[id];
    if (!waiting) return;
    delete pending[id];
    if (!ok) { waiting.reject(payload); return; }
    if (waiting.raw) { waiting.resolve(payload); return; }
    var value;
    try { value = parse(payload); } catch (e) { waiting.reject('the host sent an unreadable answer'); return; }
    waiting.resolve(value);
  }
  // The host hands on more events only as this document reports them
  // handled: every ACK_EVERY at once, the rest once the current burst is over.
  var handled = 0, reported = 0, flushing = false, ACK_EVERY = 16;
  function report() {
    flushing = false;
    if (handled === reported) return;
    reported = handled;
    call({ method: 'taken', args: [doc, handled] });
  }
  function heard(from, handler, message) {
    if (from !== doc) return;
    try {
      var fn = callbacks[handler];
      if (fn) fn(parse(message));
    } catch (e) {
      logError(e);
    } finally {
      handled += 1;
      if (handled - reported >= ACK_EVERY) report();
      else if (!flushing) { flushing = true; later(report, 0); }
    }
  }
  var PIECE = 512 * 1024;
  function toBase64(body) {
    var bytes = body instanceof Bytes ? body : new Bytes(body);
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000)
      text += apply(fromCharCode, null, subarray(bytes, i, i + 0x8000));
    return base64(text);
  }
  var api = {
    invoke: function (cmd, args, options) {
      return new NativePromise(function (resolve, reject) {
        var json, name, body = '', hasBody = false;
        try {
          name = toText(cmd);
          // rawArgs: args is already the argument object's JSON text.
          json = options && options.rawArgs ? toText(args)
               : args === undefined || args === null ? '{}' : stringify(args);
          if (options && options.body != null) { body = toBase64(options.body); hasBody = true; }
        } catch (e) { reject(toText(e)); return; }
        if (typeof json !== 'string') { reject('the arguments of ' + name + ' have no JSON text'); return; }
        var id = toText(nextCall++);
        // raw: resolve with the result's JSON text, unparsed.
        pending[id] = { resolve: resolve, reject: reject, raw: !!(options && options.raw) };
        // A large argument text leaves in pieces, one a task, so that the host
        // and the page serve other calls between them.
        var at = 0;
        (function next() {
          if (json.length - at > PIECE) {
            call({ method: 'piece', args: [doc, id, name, slice(json, at, at + PIECE)] });
            at += PIECE;
            later(next, 0);
          } else {
            call({ method: 'invoke', args: [doc, id, name, at ? slice(json, at) : json, at, hasBody, body] });
          }
        })();
      });
    },
    transformCallback: function (fn) { var id = nextCallback++; callbacks[id] = fn; return id; },
    unregisterCallback: function (id) { delete callbacks[id]; }
  };
  Object.defineProperty(window, '__QUARVEL_IPC__', { value: Object.freeze(api) });
  @GLOBAL@
})();
