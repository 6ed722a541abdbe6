import { toggleDevTool } from '@/api/window'

/** Alt+Ctrl+Shift+F12 opens or closes the web view's developer tools. */
export function installDevToolShortcut(target: Window = window): void {
  target.addEventListener('keydown', (event) => {
    if (event.altKey && event.ctrlKey && event.shiftKey && event.code === 'F12') {
      toggleDevTool().catch(() => {})
    }
  })
}
