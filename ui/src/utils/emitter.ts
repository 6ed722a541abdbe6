// In-page event bus.
export interface PageEvents {
  'current.node.click': { node: string }
}

type Handler<T> = (data: T) => void

function createEmitter<Events extends object>() {
  const handlers = new Map<keyof Events, Set<Handler<never>>>()
  return {
    on<K extends keyof Events>(event: K, handler: Handler<Events[K]>) {
      const set = handlers.get(event) ?? new Set()
      set.add(handler as Handler<never>)
      handlers.set(event, set)
      return () => set.delete(handler as Handler<never>)
    },
    off<K extends keyof Events>(event: K, handler: Handler<Events[K]>) {
      handlers.get(event)?.delete(handler as Handler<never>)
    },
    emit<K extends keyof Events>(event: K, data: Events[K]) {
      handlers.get(event)?.forEach((handler) => (handler as Handler<Events[K]>)(data))
    },
  }
}

export const emitter = createEmitter<PageEvents>()
