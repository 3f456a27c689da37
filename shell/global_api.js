  // The global object: the shell's modules and the facilities' modules as
  // thin calls of invoke, and the drag region.
  (function () {
    var invoke = api.invoke;
    function win(cmd) {
      return function (label) { return invoke('plugin:window|' + cmd, label === undefined ? {} : { label: label }); };
    }
    function listen(event, handler, options) {
      var id = api.transformCallback(handler);
      return invoke('plugin:event|listen', { event: event, target: (options && options.target) || { kind: 'Any' }, handler: id })
        .then(function (eventId) {
          return function () { api.unregisterCallback(id); return invoke('plugin:event|unlisten', { event: event, eventId: eventId }); };
        });
    }
    function logAt(level) {
      return function (message) { return invoke('plugin:log|log', { level: level, message: String(message) }); };
    }
    var shell = {
      app: {
        getName: function () { return invoke('plugin:app|name'); },
        getVersion: function () { return invoke('plugin:app|version'); },
        getIdentifier: function () { return invoke('plugin:app|identifier'); }
      },
      core: { invoke: invoke, transformCallback: api.transformCallback },
      dpi: {},
      event: {
        listen: listen,
        emit: function (event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); }
      },
      image: {},
      menu: {},
      mocks: {},
      path: {},
      tray: {},
      webview: {},
      webviewWindow: {},
      window: {
        close: win('close'),
        minimize: win('minimize'),
        startDragging: win('start_dragging'),
        toggleMaximize: win('toggle_maximize'),
        isMaximized: win('is_maximized')
      },
      deepLink: {
        getCurrent: function () { return invoke('plugin:deep-link|get_current'); },
        isRegistered: function (scheme) { return invoke('plugin:deep-link|is_registered', { protocol: scheme }); },
        register: function (scheme) { return invoke('plugin:deep-link|register', { protocol: scheme }); },
        unregister: function (scheme) { return invoke('plugin:deep-link|unregister', { protocol: scheme }); },
        onOpenUrl: function (handler) {
          return listen('deep-link://new-url', function (event) { handler(event.payload); });
        }
      },
      log: {
        trace: logAt(1), debug: logAt(2), info: logAt(3), warn: logAt(4), error: logAt(5),
        attachConsole: function () { return listen('log://log', function (event) { console.log(event.payload && event.payload.message); }); },
        attachLogger: function (fn) { return listen('log://log', function (event) { fn(event.payload); }); }
      }
    };
    Object.defineProperty(window, '__QUARVEL__', { value: shell });

    function inDragRegion(target) {
      return target instanceof Element && target.closest('[data-drag-region]') !== null &&
        target.closest('[data-drag-region="false"]') === null;
    }
    document.addEventListener('mousedown', function (e) {
      if (e.button !== 0 || e.detail > 1 || !inDragRegion(e.target)) return;
      e.preventDefault();
      invoke('plugin:window|start_dragging').catch(function () {});
    }, true);
    document.addEventListener('dblclick', function (e) {
      if (e.button !== 0 || !inDragRegion(e.target)) return;
      e.preventDefault();
      invoke('plugin:window|internal_toggle_maximize').catch(function () {});
    }, true);
  })();
