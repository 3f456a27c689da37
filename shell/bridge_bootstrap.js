(function () {
  'use strict';
  if (window !== window.top) return;
  if (!@ANY_ORIGIN@ && (location.protocol !== '@SCHEME@:' || location.host !== 'localhost') &&
      location.origin !== '@DEV_ORIGIN@') return;
  var transport = window.qt && window.qt.webChannelTransport;
  if (!transport || typeof transport.send !== 'function') return;
  @PLATFORM@
  @CHANNEL@
  // Only this script sends on the channel: its send is kept here, and the
  // page's later scripts and its frames find no way to it. The engine hands
  // the host's messages to qt.webChannelTransport.onmessage, which stays.
  // Bound now: a page script that replaces Function.prototype.call later
  // sees neither the send nor the transport.
  var sendOn = Function.prototype.call.bind(transport.send), FIRST = 'quarvel-first-message';
  var link = { send: function (data) { sendOn(transport, data); }, onmessage: null };
  transport.onmessage = function (message) {
    var data = message && message.data;
    // The host's answer to the message below is this script's alone.
    if (typeof data === 'string' && data.length < 200 && data.indexOf('"' + FIRST + '"') >= 0) return;
    if (link.onmessage) link.onmessage(message);
  };
  Object.defineProperty(window, 'qt', {
    value: Object.freeze({ webChannelTransport: Object.freeze({
      onmessage: function (message) { return transport.onmessage(message); }
    }) })
  });
  var callbacks = new Map(), pending = new Map(), queued = [];
  var nextCallback = 1, nextCall = 1, ipc = null;
  // This document's name in every message: call ids start at 1 in every
  // document, and the host drops what an earlier one sends or is answered.
  var doc = (function () {
    var bytes = new Uint8Array(16), text = 'd';
    crypto.getRandomValues(bytes);
    for (var i = 0; i < bytes.length; i++) text += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return text;
  })();
  // The document opens as the engine creates it, with the key the host put
  // into this script alone: a name without it never takes over the channel.
  link.send(JSON.stringify({ type: 6, object: 'ipc', method: 'opens', args: [doc, '@KEY@'], id: FIRST }));
  new QWebChannel(link, function (channel) {
    ipc = channel.objects.ipc;
    ipc.reply.connect(function (from, id, ok, payload) {
      if (from !== doc) return;
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) { call.reject(payload); return; }
      if (call.raw) { call.resolve(payload); return; }
      var value;
      try { value = JSON.parse(payload); } catch (e) { call.reject('the host sent an unreadable answer'); return; }
      call.resolve(value);
    });
    // The host hands on more events only as this document reports them
    // handled: every ACK_EVERY at once, the rest once the current burst is over.
    var handled = 0, reported = 0, flushing = false, ACK_EVERY = 16;
    function report() {
      flushing = false;
      if (handled === reported) return;
      reported = handled;
      ipc.taken(doc, handled);
    }
    ipc.event.connect(function (from, handler, message) {
      if (from !== doc) return;
      try {
        var fn = callbacks.get(handler);
        if (fn) fn(JSON.parse(message));
      } catch (e) {
        console.error(e);
      } finally {
        handled += 1;
        if (handled - reported >= ACK_EVERY) report();
        else if (!flushing) { flushing = true; setTimeout(report, 0); }
      }
    });
    var waiting = queued; queued = [];
    waiting.forEach(function (send) { send(ipc); });
  });
  var PIECE = 512 * 1024;
  function toBase64(body) {
    var bytes = body instanceof Uint8Array ? body : new Uint8Array(body);
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  var api = {
    invoke: function (cmd, args, options) {
      return new Promise(function (resolve, reject) {
        var json, body = '', hasBody = false;
        try {
          // rawArgs: args is already the argument object's JSON text.
          json = options && options.rawArgs ? String(args)
               : JSON.stringify(args === undefined || args === null ? {} : args);
          if (options && options.body != null) { body = toBase64(options.body); hasBody = true; }
        } catch (e) { reject(String(e)); return; }
        var id = String(nextCall++);
        // raw: resolve with the result's JSON text, unparsed.
        pending.set(id, { resolve: resolve, reject: reject, raw: !!(options && options.raw) });
        // A large argument text leaves in pieces, one a task, so that the host
        // and the page serve other calls between them.
        var send = function (o) {
          var at = 0;
          (function next() {
            if (json.length - at > PIECE) {
              o.piece(doc, id, String(cmd), json.slice(at, at + PIECE));
              at += PIECE;
              setTimeout(next, 0);
            } else {
              o.invoke(doc, id, String(cmd), at ? json.slice(at) : json, at, hasBody, body);
            }
          })();
        };
        if (ipc) send(ipc); else queued.push(send);
      });
    },
    transformCallback: function (fn) { var id = nextCallback++; callbacks.set(id, fn); return id; },
    unregisterCallback: function (id) { callbacks.delete(id); }
  };
  Object.defineProperty(window, '__QUARVEL_IPC__', { value: Object.freeze(api) });
  @GLOBAL@
})();
