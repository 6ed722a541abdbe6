import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

// The app serves the page at the root "/" of its own URL scheme and answers every unknown path
// (a screen path after a reload) with index.html, so asset paths are absolute from that root:
// relative ones would resolve under "/dashboard/" on a reload there.
export default defineConfig({
  base: '/',
  plugins: [vue(), tailwindcss()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The page loads from the app itself, never over a network; one larger start chunk is fine.
    chunkSizeWarningLimit: 800,
    // The licences of everything bundled (flag pictures included) travel with the page.
    license: { fileName: 'licenses.md' },
    // Flag pictures stay separate files so that the script only carries their addresses.
    assetsInlineLimit: (file) => (file.includes('flag-icons') ? false : undefined),
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    setupFiles: ['tests/setup.ts'],
  },
})
