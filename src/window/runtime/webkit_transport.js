// Messages to the app through the web view's script message handler "varnix".
(message) => globalThis.webkit.messageHandlers.varnix.postMessage(JSON.stringify(message))
