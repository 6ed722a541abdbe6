import { defineStore } from 'pinia'
import { setGlobalMode } from '@/api/clash'
import { RunModes } from './runModes'

export interface AppState {
  globalMode: boolean
  autorun: boolean
  autoConnect: boolean
  socksRunning: boolean
  currentRunMode: RunModes
  /** When the connection came up (ms since the epoch); null while not connected. */
  connectedSince: number | null
}

export const useAppState = defineStore('state', {
  state: (): AppState => ({
    globalMode: false,
    autorun: false,
    autoConnect: false,
    socksRunning: false,
    currentRunMode: RunModes.auto,
    connectedSince: null,
  }),
  actions: {
    async setGlobalMode(mode: boolean) {
      await setGlobalMode(mode)
      this.globalMode = mode
    },
    setGlobalStatus(mode: boolean) {
      this.globalMode = mode
    },
    setAutorun(value: boolean) {
      this.autorun = value
    },
    setAutoConnect(value: boolean) {
      this.autoConnect = value
    },
    setSocksRunning(value: boolean) {
      this.socksRunning = value
    },
    setCurrentRunMode(mode: RunModes) {
      this.currentRunMode = mode
    },
    setConnectedSince(time: number | null) {
      this.connectedSince = time
    },
  },
})
