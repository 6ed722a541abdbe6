// Build-time settings of the page. The app's build passes them as VITE_* variables; the app shell
// may replace them at run time (local settings override) by defining globalThis.__VARNIX_SETTINGS__
// before the page loads.

export interface PageSettings {
  /** Crash-report DSN of the page; empty switches the page's crash reporting off. */
  sentryDsn: string
  /** Domain whose SRV records name the provider's API and web redirector. */
  providerDomain: string
  /** Provider API hosts tried in this order when the SRV lookup fails (may carry ":port"). */
  fallbackEndpoints: string[]
  /** Host serving "/apps/dologin.json". */
  metadataHost: string
  /** Host of the help pages. */
  helpHost: string
  /** Host (may carry ":port") of the URL that node delays are measured against. */
  delayTestHost: string
  /** A simulated provider's account that the sign-in screen offers to fill in (the demo only). */
  demoAccount?: DemoAccount
}

export interface DemoAccount {
  login: string
  password: string
}

interface SettingsOverride {
  sentry_dsn?: unknown
  provider_domain?: unknown
  fallback_endpoints?: unknown
  metadata_host?: unknown
  help_host?: unknown
  demo_account?: unknown
  delay_test_host?: unknown
}

const DEFAULT_FALLBACK_ENDPOINTS = [
  'api1.provider.invalid',
  'api2.provider.invalid',
  'api3.provider.invalid',
  'api4.provider.invalid',
  'api5.provider.invalid',
  'api6.provider.invalid',
]

function splitList(text: string | undefined): string[] | undefined {
  const items = (text ?? '')
    .split(',')
    .map((item) => item.trim())
    .filter(Boolean)
  return items.length ? items : undefined
}

/** The VITE_* constants that the app's build passes. */
export type BuildEnv = Pick<
  ImportMetaEnv,
  | 'VITE_SENTRY_DSN'
  | 'VITE_PROVIDER_DOMAIN'
  | 'VITE_FALLBACK_ENDPOINTS'
  | 'VITE_METADATA_HOST'
  | 'VITE_HELP_HOST'
  | 'VITE_DELAY_TEST_HOST'
>

export function buildSettings(env: BuildEnv, override: SettingsOverride | undefined): PageSettings {
  const built: PageSettings = {
    sentryDsn: env.VITE_SENTRY_DSN ?? '',
    providerDomain: env.VITE_PROVIDER_DOMAIN || 'provider.invalid',
    fallbackEndpoints: splitList(env.VITE_FALLBACK_ENDPOINTS) ?? DEFAULT_FALLBACK_ENDPOINTS,
    metadataHost: env.VITE_METADATA_HOST || 'metadata.provider.invalid',
    helpHost: env.VITE_HELP_HOST || 'help.provider.invalid',
    delayTestHost: env.VITE_DELAY_TEST_HOST || 'delay.provider.invalid',
  }
  if (!override || typeof override !== 'object') return built
  const text = (value: unknown, fallback: string) => (typeof value === 'string' ? value : fallback)
  const list = Array.isArray(override.fallback_endpoints)
    ? override.fallback_endpoints.filter((item): item is string => typeof item === 'string')
    : built.fallbackEndpoints
  return {
    sentryDsn: text(override.sentry_dsn, built.sentryDsn),
    providerDomain: text(override.provider_domain, built.providerDomain),
    fallbackEndpoints: list,
    metadataHost: text(override.metadata_host, built.metadataHost),
    helpHost: text(override.help_host, built.helpHost),
    demoAccount: demoAccountOf(override.demo_account),
    delayTestHost: text(override.delay_test_host, built.delayTestHost),
  }
}

function demoAccountOf(value: unknown): DemoAccount | undefined {
  const account = value as Partial<Record<keyof DemoAccount, unknown>> | null | undefined
  if (typeof account?.login !== 'string' || typeof account.password !== 'string') return undefined
  return { login: account.login, password: account.password }
}

/** Read on every call so that an override defined after this module loaded still applies. */
export function settings(): PageSettings {
  const override = (globalThis as { __VARNIX_SETTINGS__?: SettingsOverride }).__VARNIX_SETTINGS__
  return buildSettings(import.meta.env, override)
}

/** The URL that node delays are measured against. */
export function delayTestUrl(): string {
  return `https://${settings().delayTestHost}/nuvrelnetwork`
}

// The help-centre article about the service and its installation, one per system.
const HELP_ARTICLES: Record<string, string> = {
  windows: 'article/windows-1bkdwtw/',
  darwin: 'article/macos-service/',
  linux: 'article/linux-service/',
}

/** The help article for the host's system (Linux while it is not known yet), in the page's language. */
export function helpArticleUrl(platform = 'linux', language = 'zh'): string {
  const article = HELP_ARTICLES[platform] ?? HELP_ARTICLES.linux
  return `https://${settings().helpHost}/${language === 'zh' ? 'zh' : 'en'}/${article}`
}
