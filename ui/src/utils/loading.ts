// Full-window loading overlay placed into the element "loading".

export interface LoadingHandle {
  close(): void
}

export function createLoading(text: string): LoadingHandle {
  const host = document.getElementById('loading') ?? document.body
  const layer = document.createElement('div')
  layer.className =
    'fixed inset-0 z-[9999] flex flex-col items-center justify-center gap-4 bg-black/40 ' +
    'opacity-0 transition-opacity duration-300'
  layer.setAttribute('role', 'status')
  const ring = document.createElement('div')
  ring.className = 'h-10 w-10 animate-spin rounded-full border-4 border-white/30 border-t-white'
  const label = document.createElement('p')
  label.className = 'text-sm font-medium text-white'
  label.textContent = text
  layer.append(ring, label)
  host.append(layer)
  requestAnimationFrame(() => layer.classList.replace('opacity-0', 'opacity-100'))
  return {
    close() {
      layer.remove()
    },
  }
}
