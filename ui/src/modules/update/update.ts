// The update window's two screens talk to the app through window-shell events only.
import DOMPurify from 'dompurify'
import { computed, onBeforeUnmount, onMounted, ref } from 'vue'
import { runtime } from '@/runtime'

export interface UpdateInfo {
  /** The running version. */
  short: string
  update?: { description: string; shortVersion: string }
}

/** Event data travels as JSON text; anything else reads as nothing. */
export function parseEventData<T>(data: unknown): T | undefined {
  if (typeof data !== 'string' || !data) return undefined
  try {
    return JSON.parse(data) as T
  } catch {
    return undefined
  }
}

/** Release notes as HTML without scripts, event handlers or other active content. */
export function safeReleaseNotes(html: string): string {
  return DOMPurify.sanitize(html, {
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'iframe', 'object', 'embed'],
  })
}

/** Subscribes to a shell event while the calling screen is shown. */
export function useShellEvent(event: string, listener: (data: unknown) => void) {
  let off: (() => void) | void
  onMounted(() => (off = runtime().on(event, listener)))
  onBeforeUnmount(() => off?.())
}

export function resizeUpdateWindow(x: number, y: number) {
  runtime().emit('app:update:resize', JSON.stringify({ x, y }))
}

export const DownloadState = { DOWNLOAD: 0, DONE: 1 } as const

/** The download screen: progress, then done or failed with the reason; retry starts again. */
export function useDownload() {
  const state = ref<number>(DownloadState.DOWNLOAD)
  const error = ref('')
  const current = ref(0)
  const total = ref(0)
  const percent = computed(() => (total.value > 0 ? (current.value / total.value) * 100 : 0))

  const start = () => runtime().emit('app:update:start', '')
  useShellEvent('app:update:progress', (data) => {
    const progress = parseEventData<{ current: number; total: number }>(data)
    if (!progress) return
    current.value = Number(progress.current) || 0
    total.value = Number(progress.total) || 0
  })
  useShellEvent('app:update:done', (data) => {
    state.value = DownloadState.DONE
    error.value = typeof data === 'string' ? data : ''
  })

  return {
    state,
    error,
    current,
    total,
    percent,
    start,
    retry() {
      state.value = DownloadState.DOWNLOAD
      error.value = ''
      start()
    },
    cancel: () => runtime().emit('app:update:cancel', ''),
    install: () => runtime().emit('app:update:install', ''),
  }
}
