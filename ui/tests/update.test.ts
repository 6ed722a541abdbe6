import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import Lifecycle from '@/modules/Lifecycle.vue'
import RequireSystemUpgrade from '@/modules/connection/RequireSystemUpgrade.vue'
import { DownloadState, safeReleaseNotes, useDownload } from '@/modules/update/update'
import { runtime } from '@/runtime'
import { toasts } from '@/utils/notification'
import { createHarness, flush } from './harness'
import { LocalApp } from './localApp'

/** What the page said to the app, in order. */
let said: [string, unknown][]
let offs: (() => void)[]

beforeEach(() => {
  said = []
  offs = ['app:update:start', 'app:update:cancel', 'app:update:install'].map(
    (event) => runtime().on(event, (data) => said.push([event, data])) as () => void,
  )
})
afterEach(() => offs.forEach((off) => off()))

async function downloadScreen() {
  const { plugins } = createHarness()
  let download!: ReturnType<typeof useDownload>
  mount(
    defineComponent({
      setup() {
        download = useDownload()
        return () => h('div')
      },
    }),
    { global: { plugins } },
  )
  await flush()
  return download
}

describe('update download', () => {
  it('follows the progress, then offers the install', async () => {
    const download = await downloadScreen()
    runtime().emit('app:update:progress', JSON.stringify({ current: 512, total: 2048 }))
    expect(download.percent.value).toBe(25)
    runtime().emit('app:update:done', '')
    expect(download.state.value).toBe(DownloadState.DONE)
    expect(download.error.value).toBe('')
    download.install()
    expect(said).toEqual([['app:update:install', '']])
  })

  it('a refused package says why; retry starts the download again', async () => {
    const download = await downloadScreen()
    runtime().emit('app:update:done', 'the package signature does not verify')
    expect(download.state.value).toBe(DownloadState.DONE)
    expect(download.error.value).toBe('the package signature does not verify')
    download.retry()
    expect(download.state.value).toBe(DownloadState.DOWNLOAD)
    expect(download.error.value).toBe('')
    expect(said).toEqual([['app:update:start', '']])
  })

  it('progress data that is no JSON text changes nothing', async () => {
    const download = await downloadScreen()
    runtime().emit('app:update:progress', '{"current": 1')
    runtime().emit('app:update:progress', { current: 1, total: 2 })
    expect(download.percent.value).toBe(0)
  })
})

describe('release notes', () => {
  it('keep their formatting and lose active content', () => {
    const html =
      '<h3>New</h3><ul><li onclick="steal()">Faster</li></ul><script>steal()</script>' +
      '<img src="x" onerror="steal()"><a href="javascript:steal()">more</a>'
    const safe = safeReleaseNotes(html)
    expect(safe).toContain('<h3>New</h3>')
    expect(safe).toContain('<li>Faster</li>')
    expect(safe).not.toMatch(/script|onclick|onerror|javascript:/)
  })
})

describe('the news of a newer version', () => {
  it('opens the update screen in front, once; a check that found nothing says so', async () => {
    const app = new LocalApp()
    vi.stubGlobal('fetch', app.fetch)
    const { plugins, router } = createHarness()
    const wrapper = mount(Lifecycle, { global: { plugins } })
    await router.push('/dashboard/home').catch(() => {})
    const release = { short: '1.3.7', update: { description: '', shortVersion: '1.3.9' } }
    // News of a background check: told, and the user stays where they are.
    toasts.splice(0)
    runtime().emit('app:update:info', JSON.stringify(release))
    await flush()
    expect(router.currentRoute.value.name).not.toBe('SoftwareUpdateIndex')
    expect(toasts.map((toast) => toast.title)).toEqual(['update.available.title'])
    // The same version found again (another background check): told once is enough.
    runtime().emit('app:update:info', JSON.stringify(release))
    await flush()
    expect(toasts).toHaveLength(1)
    // A check someone asked for: the update screen, in front.
    const info = JSON.stringify({ ...release, asked: true })
    runtime().emit('app:update:info', info)
    await vi.waitFor(() => expect(router.currentRoute.value.name).toBe('SoftwareUpdateIndex'))
    expect(app.callsTo('/api/window/display')).toHaveLength(1)
    runtime().emit('app:update:info', info) // the screen asking again: no second navigation
    await flush()
    expect(app.callsTo('/api/window/display')).toHaveLength(1)
    toasts.splice(0)
    runtime().emit('app:update:latest', JSON.stringify({ asked: false }))
    expect(toasts).toHaveLength(0) // a background check's answer is nobody's news
    runtime().emit('app:update:latest', JSON.stringify({ asked: true }))
    expect(toasts.map((toast) => toast.body)).toEqual(['update.notification.latest'])
    wrapper.unmount()
    vi.unstubAllGlobals()
  })
})

describe('the gate of a version too old to run', () => {
  it('says why its update could not start, and offers to try again or to quit', async () => {
    const app = new LocalApp()
    vi.stubGlobal('fetch', app.fetch)
    const quits = vi.fn()
    offs.push(runtime().on('app:quit', quits) as () => void)
    const { plugins } = createHarness()
    const wrapper = mount(RequireSystemUpgrade, {
      props: { show: false },
      global: { plugins },
      attachTo: document.body,
    })
    await wrapper.setProps({ show: true })
    await vi.waitFor(() => expect(app.callsTo('/api/upgrade/check')).toHaveLength(1))
    expect(document.querySelector('[data-test="outdated-retry"]')).toBeNull()
    runtime().emit('app:update:error', 'The update feed could not be read: timed out')
    await flush()
    expect(document.querySelector('[data-test="outdated-failure"]')?.textContent).toContain(
      'The update feed could not be read: timed out',
    )
    ;(document.querySelector('[data-test="outdated-retry"]') as HTMLElement).click()
    await vi.waitFor(() => expect(app.callsTo('/api/upgrade/check')).toHaveLength(2))
    expect(document.querySelector('[data-test="outdated-failure"]')).toBeNull()
    runtime().emit('app:update:latest', '')
    await flush()
    ;(document.querySelector('[data-test="outdated-quit"]') as HTMLElement).click()
    expect(quits).toHaveBeenCalledTimes(1)
    wrapper.unmount()
    vi.unstubAllGlobals()
  })
})
