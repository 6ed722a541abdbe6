import { defineStore } from 'pinia'

export type LoginMethod = 'email' | 'phone'

/** The sign-in form as the user last left it: the tab and the phone region (its country key). */
export interface LoginFormState {
  method: LoginMethod
  country: string
}

export const useLoginForm = defineStore('login', {
  state: (): LoginFormState => ({ method: 'email', country: 'china' }),
  persist: { enabled: true },
})
