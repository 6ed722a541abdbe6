import type { InjectionKey } from 'vue'

/** The single-shot background update check that the connection home triggers. */
export const onceCheckVersionKey: InjectionKey<() => void> = Symbol('onceCheckVersion')
