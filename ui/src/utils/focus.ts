import { onScopeDispose, ref } from 'vue'
import { runtime } from '@/runtime'

/** Whether the window has the focus; follows the shell's "focus" event and the page's own. */
export function useFocus() {
  const focused = ref(true)
  const offShell = runtime().on('focus', (data) => {
    focused.value = Boolean(data)
  })
  const later = (value: boolean) => () => requestAnimationFrame(() => (focused.value = value))
  const onFocus = later(true)
  const onBlur = later(false)
  window.addEventListener('focus', onFocus)
  window.addEventListener('blur', onBlur)
  onScopeDispose(() => {
    window.removeEventListener('focus', onFocus)
    window.removeEventListener('blur', onBlur)
    if (typeof offShell === 'function') offShell()
  })
  return focused
}
