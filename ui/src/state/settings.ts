import { defineStore } from 'pinia'
import { RunModes } from './runModes'

export interface AppSettings {
  runMode: RunModes
}

export const useSettings = defineStore('settings', {
  state: (): AppSettings => ({ runMode: RunModes.auto }),
  actions: {
    setMode(mode: RunModes) {
      this.runMode = mode
    },
  },
  persist: { enabled: true },
})
