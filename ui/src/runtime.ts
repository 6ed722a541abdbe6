// The window shell's page runtime: events, the system browser, the clipboard, the host
// environment and the window handles. The shell defines globalThis.varnixRuntime before the
// page loads; without it (plain browser, tests) a harmless stand-in keeps the page working.

export interface HostEnvironment {
  platform: string
  arch: string
}

export type RuntimeListener = (data: unknown) => void

export interface PageRuntime {
  /** Subscribes to a shell event; the returned function unsubscribes. */
  on(event: string, callback: RuntimeListener): (() => void) | void
  emit(event: string, data?: unknown): void
  openURL(url: string): void
  clipboardSetText(text: string): Promise<boolean> | boolean | void
  environment(): Promise<HostEnvironment>
  hide(): void
  close(): void
}

function createFallbackRuntime(): PageRuntime {
  const listeners = new Map<string, Set<RuntimeListener>>()
  return {
    on(event, callback) {
      const set = listeners.get(event) ?? new Set()
      set.add(callback)
      listeners.set(event, set)
      return () => set.delete(callback)
    },
    emit(event, data) {
      listeners.get(event)?.forEach((callback) => callback(data))
    },
    openURL(url) {
      globalThis.open?.(url, '_blank', 'noopener')
    },
    async clipboardSetText(text) {
      await globalThis.navigator?.clipboard?.writeText(text)
      return true
    },
    async environment() {
      return { platform: 'unknown', arch: 'unknown' }
    },
    hide() {},
    close() {},
  }
}

let fallback: PageRuntime | undefined

export function runtime(): PageRuntime {
  const provided = (globalThis as { varnixRuntime?: PageRuntime }).varnixRuntime
  if (provided) return provided
  fallback ??= createFallbackRuntime()
  return fallback
}

/** Subscribes to an event and drops the subscription after the first delivery. */
export function onceEvent(event: string, callback: RuntimeListener): () => void {
  let done = false
  let off: (() => void) | void = undefined
  const stop = () => {
    done = true
    if (typeof off === 'function') off()
  }
  off = runtime().on(event, (data) => {
    if (done) return
    stop()
    callback(data)
  })
  return stop
}

export const BrowserOpenURL = (url: string) => runtime().openURL(url)
export const ClipboardSetText = (text: string) => runtime().clipboardSetText(text)
