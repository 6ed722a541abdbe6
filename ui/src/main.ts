import { createApp } from 'vue'
import { createPinia } from 'pinia'
import './style.css'
import App from './App.vue'
import { checkUpgrade } from './api/service'
import { installDevToolShortcut } from './utils/devtool'
import { setupI18n } from './locales'
import { createAppRouter } from './route'
import { persistPlugin } from './state/persist'
import { useUserState } from './state/user'
import { initCrashReporting } from './utils/crash'
import { once } from './utils/once'
import { onceCheckVersionKey } from './keys'

async function start() {
  installDevToolShortcut()
  const i18n = setupI18n()
  const app = createApp(App)
  const pinia = createPinia()
  pinia.use(persistPlugin)
  app.use(pinia)
  app.use(i18n)
  const router = createAppRouter()
  app.use(router)
  initCrashReporting(app, router)
  await useUserState(pinia).restored
  app.provide(
    onceCheckVersionKey,
    once(() => void checkUpgrade().catch(() => {})),
  )
  app.mount('#app')
}

start()
