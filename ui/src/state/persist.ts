// Store persistence through the app's state store: a store with `persist.enabled` is restored
// from "app.state.<id>" when it is created and written back after every change.
import type { PiniaPluginContext, StateTree, Store } from 'pinia'
import { getState, putState } from '@/api/state'

export interface PersistOptions<S extends StateTree = StateTree> {
  enabled: boolean
  include?: (keyof S & string)[]
  exclude?: (keyof S & string)[]
  /** Runs after a stored value was applied and before the store is written back. */
  onApplied?: (store: Store, stored: Record<string, unknown>) => Promise<void> | void
  /** Runs after a stored value was applied, written back and watched. */
  onRestored?: (store: Store) => void
}

declare module 'pinia' {
  // eslint-disable-next-line @typescript-eslint/no-unused-vars
  export interface DefineStoreOptionsBase<S extends StateTree, Store> {
    persist?: PersistOptions<S>
  }
  export interface PiniaCustomProperties {
    /** Settles once the stored value (if any) has been applied. */
    restored: Promise<void>
  }
}

export const storageKey = (id: string) => `app.state.${id}`

export function persistedFields(state: StateTree, options: PersistOptions): StateTree {
  const names = Object.keys(state).filter((name) =>
    options.include ? options.include.includes(name) : !options.exclude?.includes(name),
  )
  return Object.fromEntries(names.map((name) => [name, state[name]]))
}

async function readStored(key: string): Promise<Record<string, unknown> | undefined> {
  try {
    const text = await getState(key)
    const value: unknown = text ? JSON.parse(text) : undefined
    return value && typeof value === 'object' ? (value as Record<string, unknown>) : undefined
  } catch {
    // An unreadable value counts as nothing stored, so that the page still starts.
    return undefined
  }
}

export function persistPlugin({ store, options }: PiniaPluginContext): void {
  const persist = options.persist
  if (!persist?.enabled) {
    store.restored = Promise.resolve()
    return
  }
  const key = storageKey(store.$id)
  const write = () => {
    const value = JSON.stringify(persistedFields(store.$state, persist))
    putState(key, value).catch(() => {})
  }
  store.restored = (async () => {
    const stored = await readStored(key)
    if (stored) {
      // Only known fields are applied; the others keep their initial values.
      const known = Object.entries(stored).filter(([name]) => name in store.$state)
      store.$patch(Object.fromEntries(known) as StateTree)
      await persist.onApplied?.(store, stored)
      write()
    }
    store.$subscribe(write, { detached: true })
    if (stored) persist.onRestored?.(store)
  })()
}
