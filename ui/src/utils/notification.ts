// Toasts shown in the notification region of the page.
import { reactive } from 'vue'

export type NotificationType = 'info' | 'warn' | 'error'

export interface NotificationSettings {
  /** Message keys or plain texts; the region shows them through the catalogue. */
  title: string
  body: string
  timeout?: number
  type?: NotificationType
}

export interface Toast extends Required<NotificationSettings> {
  id: number
}

/** How long an error toast stays: long enough to read why something failed. */
export const ERROR_TOAST_MS = 6000

export const toasts = reactive<Toast[]>([])
const timers = new Map<number, ReturnType<typeof setTimeout>>()
let nextId = 1

/** Removes a toast and cancels its timer (the close button, or the timer itself). */
export function closeNotification(id: number): void {
  clearTimeout(timers.get(id))
  timers.delete(id)
  const index = toasts.findIndex((toast) => toast.id === id)
  if (index >= 0) toasts.splice(index, 1)
}

/** Removes every toast with this title: news that the screen now shows itself. */
export function closeNotifications(title: string): void {
  for (const toast of toasts.filter((shown) => shown.title === title)) closeNotification(toast.id)
}

export function createNotification(settings: NotificationSettings): number {
  const toast: Toast = { timeout: 2000, type: 'info', ...settings, id: nextId++ }
  toasts.push(toast)
  timers.set(
    toast.id,
    setTimeout(() => closeNotification(toast.id), toast.timeout),
  )
  return toast.id
}
