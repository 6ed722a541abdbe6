/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_SENTRY_DSN?: string
  readonly VITE_PROVIDER_DOMAIN?: string
  readonly VITE_FALLBACK_ENDPOINTS?: string
  readonly VITE_METADATA_HOST?: string
  readonly VITE_HELP_HOST?: string
  readonly VITE_DELAY_TEST_HOST?: string
  readonly VITE_DEV_MODE?: string
}

interface ImportMeta {
  readonly env: ImportMetaEnv
}

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
