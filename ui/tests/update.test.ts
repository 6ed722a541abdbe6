import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { DownloadState, safeReleaseNotes, useDownload } from '@/modules/update/update'
import { runtime } from '@/runtime'
import { createHarness, flush } from './harness'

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
