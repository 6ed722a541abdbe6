import { defineStore } from 'pinia'
import { deleteCredential, readCredential, storeCredential } from '@/api/credential'
import { TextError } from '@/api/http'
import {
  getRedirectorDomain,
  queryAccountToken,
  queryUserInfo,
  type UserInfo,
} from '@/api/provider'
import { reportError } from '@/utils/crash'

export interface UserState {
  /** The account's login name: an e-mail address or "<region>.<phone>". */
  email: string
  /** Held in memory only; persisted in the system credential store under `email`. */
  password: string
  profiles: UserInfo[]
  currentProfile: number
}

interface Credentials {
  email: string
  password: string
}

/** Brings the password of a restored record back from the credential store. */
async function restorePassword(store: Credentials, stored: Record<string, unknown>) {
  if (!store.email) return
  if (typeof stored.password === 'string' && stored.password) {
    // A record from before the credential store: move the password there; the write-back that
    // follows drops it from the record either way, so it is never kept in the clear again.
    await storeCredential(store.email, stored.password).catch(reportError)
    return
  }
  store.password = await readCredential(store.email).catch(() => '')
}

export const useUserState = defineStore('user', {
  state: (): UserState => ({ email: '', password: '', profiles: [], currentProfile: 0 }),
  getters: {
    current: (state): UserInfo | undefined =>
      state.profiles[state.currentProfile] ?? state.profiles[0],
    isLogin: (state) => Boolean(state.email && state.password),
  },
  actions: {
    async login({ email, password }: { email: string; password: string }) {
      let profiles: UserInfo[]
      try {
        profiles = await queryUserInfo(email, password)
      } catch (error) {
        if (error instanceof TextError) throw error
        reportError(error)
        throw new TextError('error.login.others')
      }
      if (!profiles.length) throw new TextError('error.login.no-profile')
      await storeCredential(email, password).catch((error) => {
        throw error instanceof TextError ? error : new TextError('error.credential.unavailable')
      })
      this.email = email
      this.password = password
      this.profiles = profiles
    },
    async refreshProfiles() {
      this.profiles = await queryUserInfo(this.email, this.password)
    },
    setCurrentProfile(profile: UserInfo) {
      this.currentProfile = this.profiles.findIndex((item) => item.MsId === profile.MsId)
    },
    async logout() {
      if (this.email) await deleteCredential(this.email).catch(reportError)
      this.$patch({ email: '', password: '', profiles: [], currentProfile: 0 })
    },
    async getRedirectUrl() {
      const token = await queryAccountToken(this.email, this.password)
      const base = await getRedirectorDomain()
      return `${base}/User/Main?token=${encodeURIComponent(token)}`
    },
  },
  persist: {
    enabled: true,
    exclude: ['password'],
    onApplied: (store, stored) => restorePassword(store as unknown as Credentials, stored),
  },
})
