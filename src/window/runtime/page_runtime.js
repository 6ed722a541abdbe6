// The page runtime (globalThis.varnixRuntime), installed before the page's own scripts run.
// Called as (send, environment, settings): `send` carries one message object to the app, which
// answers events by calling varnixRuntime.__dispatch(event, data).
;(function (send, environment, settings) {
  'use strict'
  if (settings) globalThis.__VARNIX_SETTINGS__ = Object.freeze(settings)
  const listeners = new Map()
  const dispatch = (event, data) => {
    for (const callback of [...(listeners.get(event) ?? [])]) {
      try {
        callback(data)
      } catch (error) {
        console.error(error)
      }
    }
  }
  const runtime = {
    on(event, callback) {
      const set = listeners.get(event) ?? new Set()
      set.add(callback)
      listeners.set(event, set)
      return () => set.delete(callback)
    },
    emit(event, data) {
      dispatch(event, data)
      send({ type: 'emit', event: String(event), data: data === undefined ? null : data })
    },
    openURL(url) {
      send({ type: 'openURL', url: String(url) })
    },
    clipboardSetText(text) {
      send({ type: 'clipboardSetText', text: String(text) })
      return true
    },
    environment() {
      return Promise.resolve({ ...environment })
    },
    hide() {
      send({ type: 'hide' })
    },
    close() {
      send({ type: 'close' })
    },
    __dispatch: dispatch,
  }
  Object.defineProperty(globalThis, 'varnixRuntime', { value: Object.freeze(runtime) })
})
