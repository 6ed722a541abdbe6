// Mounting support: the page's plugins (stores with persistence, catalogue, screen table on an
// in-memory history) over the stand-in local API.
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import { provideSwrvCache } from 'swrv'
import { createApp, type App } from 'vue'
import { setupI18n } from '@/locales'
import { createAppRouter } from '@/route'
import { persistPlugin } from '@/state/persist'

export function createHarness(language = 'en') {
  const pinia = createPinia()
  pinia.use(persistPlugin)
  // Pinia applies its plugins once it is installed in an app.
  createApp({}).use(pinia)
  setActivePinia(pinia)
  const i18n = setupI18n(language)
  const router = createAppRouter(createMemoryHistory())
  // Each mounted page gets its own query cache, as a freshly loaded page would.
  const swrv = { install: (app: App) => void provideSwrvCache(app) }
  return { pinia, i18n, router, plugins: [pinia, i18n, router, swrv] }
}

export const flush = () => new Promise((resolve) => setTimeout(resolve, 0))
