import { createApp } from 'vue'
import { createPinia } from 'pinia'
import './style.css'
import App from './App.vue'
import { checkUpgrade } from './api/upgrade'
import { installDevToolShortcut } from './utils/devtool'
import { setDocumentLanguage, setupI18n } from './locales'
import { createAppRouter } from './route'
import { persistPlugin } from './state/persist'
import { useLoginForm } from './state/loginForm'
import { useUserState } from './state/user'
import { initCrashReporting } from './utils/crash'
import { once } from './utils/once'
import { onceCheckVersionKey } from './keys'

async function start() {
  installDevToolShortcut()
  const i18n = setupI18n()
  setDocumentLanguage(i18n.global.locale.value)
  const app = createApp(App)
  const pinia = createPinia()
  pinia.use(persistPlugin)
  app.use(pinia)
  app.use(i18n)
  const router = createAppRouter()
  app.use(router)
  initCrashReporting(app, router)
  // The sign-in form opens on the tab last used, so its store is restored before the page shows.
  await Promise.all([useUserState(pinia).restored, useLoginForm(pinia).restored])
  app.provide(
    onceCheckVersionKey,
    once(() => void checkUpgrade(true, false).catch(() => {})),
  )
  app.mount('#app')
}

start()
