// The page's crash reporting. Nothing that leaves the page carries a URL query (the provider's
// protocol puts the password and tokens there), so every text is cleaned before it is recorded.
import * as Sentry from '@sentry/vue'
import type { App } from 'vue'
import type { Router } from 'vue-router'
import type { Breadcrumb } from '@sentry/vue'
import { release } from '@/constants'
import { settings } from '@/settings'

const QUERY = /\?[^\s"'<>#]*/g
const SECRET_FIELD = /\b(pwd|password|token)=[^\s&"'<>#]*/gi

/** Removes query parts of URLs and any secret-looking assignment from a text. */
export function stripQueries(text: string): string {
  return text.replace(QUERY, '').replace(SECRET_FIELD, '$1=[removed]')
}

const QUIET_FETCHES = ['/api/cors/', '/api/clash/info', '/api/clash/state']

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (!value || typeof value !== 'object') return false
  const prototype = Object.getPrototypeOf(value)
  return prototype === Object.prototype || prototype === null
}

/**
 * A copy of a report's data with every text cleaned. Only plain data is copied: the reporter's own
 * objects riding along (a transaction carries its scopes, which refer to each other) stay as they
 * are, and data met again is not walked twice.
 */
function cleanValue(value: unknown, copies = new WeakMap<object, unknown>()): unknown {
  if (typeof value === 'string') return stripQueries(value)
  if (!Array.isArray(value) && !isPlainObject(value)) return value
  const known = copies.get(value)
  if (known) return known
  const copy: Record<string, unknown> | unknown[] = Array.isArray(value) ? [] : {}
  copies.set(value, copy)
  for (const [key, item] of Object.entries(value)) {
    ;(copy as Record<string, unknown>)[key] = cleanValue(item, copies)
  }
  return copy
}

/** Drops the chatty local fetches and cleans every other breadcrumb. */
export function filterBreadcrumb(breadcrumb: Breadcrumb): Breadcrumb | null {
  const url = String(breadcrumb.data?.url ?? '')
  if (breadcrumb.category === 'fetch' && QUIET_FETCHES.some((path) => url.includes(path))) {
    return null
  }
  return cleanValue(breadcrumb) as Breadcrumb
}

/** A report or transaction with every text cleaned. */
export function cleanEvent<E extends object>(event: E): E {
  return cleanValue(event) as E
}

// rrweb's event type of the custom events (breadcrumbs, network spans) that a replay carries.
const REPLAY_CUSTOM_EVENT = 5

/** A replay's own breadcrumbs and spans cleaned; page snapshots stay as they are. */
export function cleanRecordingEvent<E extends { type: number }>(event: E): E {
  return event.type === REPLAY_CUSTOM_EVENT ? cleanEvent(event) : event
}

/**
 * The reporter's settings, bound to the screen table for navigation tracing. Tracing keeps the
 * static trace lifecycle, in which spans travel inside their transaction: with streamed spans the
 * reporter would skip `beforeSendTransaction` and send spans uncleaned.
 */
export function crashReportOptions(router: Router, dsn: string) {
  return {
    dsn,
    release,
    integrations: [
      Sentry.browserTracingIntegration({ router }),
      // Replays keep the default masking of every input field.
      Sentry.replayIntegration({
        maskAllText: false,
        blockAllMedia: false,
        beforeAddRecordingEvent: cleanRecordingEvent,
      }),
    ],
    traceLifecycle: 'static' as const,
    tracesSampleRate: 0.1,
    replaysSessionSampleRate: 0,
    replaysOnErrorSampleRate: 1.0,
    beforeBreadcrumb: filterBreadcrumb,
    beforeSend: cleanEvent,
    beforeSendTransaction: cleanEvent,
  }
}

export function initCrashReporting(app: App, router: Router): void {
  ;(globalThis as { SENTRY_RELEASE?: { id: string } }).SENTRY_RELEASE = { id: release }
  const dsn = settings().sentryDsn
  if (dsn) Sentry.init({ app, ...crashReportOptions(router, dsn) })
}

export function setReportUser(email: string): void {
  Sentry.setUser({ email })
}

export function addBreadcrumb(breadcrumb: Breadcrumb): void {
  const kept = filterBreadcrumb(breadcrumb)
  if (kept) Sentry.addBreadcrumb(kept)
}

function cleanError(error: unknown): Error | string {
  if (!(error instanceof Error)) return stripQueries(String(error))
  const cleaned = new Error(stripQueries(error.message))
  cleaned.name = error.name
  cleaned.stack = error.stack && stripQueries(error.stack)
  return cleaned
}

export function reportError(error: unknown, tags?: Record<string, string | boolean>): void {
  Sentry.captureException(cleanError(error), tags ? { tags } : undefined)
}

/**
 * Reports an error that belongs to the report event `eventId`, sent before: as an event of its own
 * that names that report (an event sent with the report's own id would be one of two events with
 * that id, and the service keeps one).
 */
export function reportErrorUnder(error: unknown, eventId: string): string {
  return Sentry.captureException(cleanError(error), { tags: { report: eventId } })
}

export function reportMessage(message: string): string {
  return Sentry.captureMessage(stripQueries(message))
}
