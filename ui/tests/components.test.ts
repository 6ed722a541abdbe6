import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import Alert from '@/components/Alert.vue'
import Button from '@/components/Button.vue'
import ProgressBar from '@/components/ProgressBar.vue'
import SlowNetworkNote from '@/components/SlowNetworkNote.vue'
import WindModal from '@/components/WindModal.vue'
import LogCollect from '@/modules/report/LogCollect.vue'
import SentryReportModal from '@/modules/report/SentryReportModal.vue'
import { runtime } from '@/runtime'
import { createNotification, toasts } from '@/utils/notification'
import { SLOW_NETWORK_MS } from '@/utils/slow'
import { LocalApp } from './localApp'
import { createHarness, flush } from './harness'

describe('ProgressBar', () => {
  it.each([
    [12.5, true, '87%'],
    [12.5, false, '13%'],
    [87.5, false, '88%'],
    [140, false, '100%'],
  ])('percent %d, reverse %s, fills %s', (percent, reverse, width) => {
    const wrapper = mount(ProgressBar, { props: { percent, reverse } })
    expect(wrapper.get('[data-test="bar"]').attributes('style')).toContain(`width: ${width}`)
  })
})

describe('Alert', () => {
  it.each([
    ['success', 'bg-[#F0FDF4]'],
    ['info', 'bg-[#EFF6FF]'],
    ['warn', 'bg-[#FEFCE8]'],
    ['error', 'bg-[#FEF2F2]'],
  ] as const)('%s uses its colours', (type, background) => {
    const wrapper = mount(Alert, { props: { type, text: 'Hello' } })
    expect(wrapper.classes()).toContain(background)
    expect(wrapper.text()).toBe('Hello')
  })
})

describe('Button', () => {
  it('is disabled while loading and reports clicks otherwise', async () => {
    const wrapper = mount(Button, { props: { loading: true }, slots: { default: 'Go' } })
    expect(wrapper.attributes('disabled')).toBeDefined()
    expect(wrapper.find('[data-test="spinner"]').exists()).toBe(true)
    await wrapper.setProps({ loading: false })
    expect(wrapper.find('[data-test="spinner"]').exists()).toBe(false)
    await wrapper.trigger('click')
    expect(wrapper.emitted('click')).toHaveLength(1)
  })
})

describe('WindModal', () => {
  it('shows its title and content and reports a click outside without closing', async () => {
    const wrapper = mount(WindModal, {
      props: { show: true, title: 'Title' },
      slots: { default: '<p>Body</p>' },
      attachTo: document.body,
    })
    const dialog = document.querySelector('[role="dialog"]') as HTMLElement
    expect(dialog.textContent).toContain('Title')
    expect(dialog.textContent).toContain('Body')
    dialog.click()
    expect(wrapper.emitted('backdrop')).toHaveLength(1)
    expect(document.querySelector('[role="dialog"]')).not.toBeNull()
    wrapper.unmount()
  })
})

describe('WindModal and the keyboard', () => {
  function openModal() {
    const opener = document.createElement('button')
    document.body.append(opener)
    opener.focus()
    const wrapper = mount(WindModal, {
      props: { show: false, label: 'Question' },
      slots: {
        default:
          '<button data-test="first">First</button>' +
          '<button data-test="safe" data-autofocus>Safe</button>' +
          '<button data-test="last">Last</button>',
      },
      attachTo: document.body,
    })
    const focused = () => document.activeElement?.getAttribute('data-test')
    const press = (key: string, shiftKey = false) =>
      document.activeElement!.dispatchEvent(
        new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }),
      )
    return { wrapper, opener, focused, press }
  }

  it('takes the focus, keeps Tab inside, reports Escape and gives the focus back', async () => {
    const { wrapper, opener, focused, press } = openModal()
    await wrapper.setProps({ show: true })
    await flush()
    expect(document.querySelector('[role="dialog"]')?.getAttribute('aria-label')).toBe('Question')
    expect(focused()).toBe('safe')
    ;(document.querySelector('[data-test="last"]') as HTMLElement).focus()
    press('Tab')
    expect(focused()).toBe('first')
    press('Tab', true)
    expect(focused()).toBe('last')
    press('Escape')
    expect(wrapper.emitted('escape')).toHaveLength(1)
    await wrapper.setProps({ show: false })
    await flush()
    expect(document.activeElement).toBe(opener)
    wrapper.unmount()
    opener.remove()
  })
})

describe('report dialog', () => {
  it('closes on Escape, as its grey button does', async () => {
    vi.stubGlobal('fetch', new LocalApp().fetch)
    const harness = createHarness()
    const wrapper = mount(SentryReportModal, {
      props: { open: true },
      global: { plugins: harness.plugins },
      attachTo: document.body,
    })
    await flush()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    expect(wrapper.emitted('close')).toHaveLength(1)
    wrapper.unmount()
    vi.unstubAllGlobals()
  })
})

describe('slow network line', () => {
  afterEach(() => vi.useRealTimers())

  it('appears after 10 s of one wait and goes with it', async () => {
    vi.useFakeTimers()
    const harness = createHarness()
    const wrapper = mount(SlowNetworkNote, {
      props: { busy: true },
      global: { plugins: harness.plugins },
    })
    await vi.advanceTimersByTimeAsync(SLOW_NETWORK_MS - 1)
    expect(wrapper.text()).toBe('')
    await vi.advanceTimersByTimeAsync(1)
    expect(wrapper.text()).toBe('The network is slow. Still trying…')
    await wrapper.setProps({ busy: false })
    expect(wrapper.text()).toBe('')
    // A new wait starts counting afresh.
    await wrapper.setProps({ busy: true })
    await vi.advanceTimersByTimeAsync(SLOW_NETWORK_MS - 1)
    expect(wrapper.text()).toBe('')
  })
})

describe('toasts', () => {
  afterEach(() => vi.useRealTimers())

  it('go away by themselves after their timeout', () => {
    vi.useFakeTimers()
    createNotification({ title: 't', body: 'b' })
    expect(toasts).toHaveLength(1)
    expect(toasts[0]).toMatchObject({ type: 'info', timeout: 2000 })
    vi.advanceTimersByTime(2000)
    expect(toasts).toHaveLength(0)
  })
})

describe('report block', () => {
  let app: LocalApp
  beforeEach(() => {
    app = new LocalApp()
    vi.stubGlobal('fetch', app.fetch)
  })
  afterEach(() => vi.unstubAllGlobals())

  async function reportWith(answer: unknown) {
    vi.stubGlobal('fetch', async (input: string, init: RequestInit) =>
      String(input).startsWith('/api/report/sentry')
        ? new Response(JSON.stringify(answer), { status: 200 })
        : app.fetch(input, init),
    )
    const harness = createHarness()
    const wrapper = mount(LogCollect, {
      props: { message: 'user manual trigger state report' },
      global: { plugins: harness.plugins },
    })
    await (wrapper.vm as unknown as { reportData(): Promise<void> }).reportData()
    await flush()
    return wrapper
  }

  it('shows the failed texts for an empty event id', async () => {
    const wrapper = await reportWith({ eventId: '' })
    expect(wrapper.text()).toContain('The diagnostic files could not be sent.')
  })

  it('shows the diagnostic id, copies exactly it and says so, and closes when done', async () => {
    const copied = vi.spyOn(runtime(), 'clipboardSetText').mockResolvedValue(true)
    const wrapper = await reportWith({ eventId: 'abc123' })
    expect(wrapper.text()).toContain('Your diagnostic files have been sent.')
    expect(wrapper.get('[data-test="diagnostic-id"]').text()).toBe('abc123')
    expect(wrapper.find('[data-test="copied"]').exists()).toBe(false)
    await wrapper.get('[data-test="copy-id"]').trigger('click')
    await flush()
    expect(copied).toHaveBeenCalledWith('abc123')
    expect(wrapper.get('[data-test="copied"]').text()).toBe('Diagnostic ID copied')
    expect(wrapper.emitted('close')).toBeUndefined()
    await wrapper
      .findAll('button')
      .find((button) => button.text() === 'Done')!
      .trigger('click')
    await flush()
    expect(wrapper.emitted('close')).toHaveLength(1)
    expect(wrapper.text()).toContain('We are sorry that something went wrong')
  })

  async function failedBlock() {
    const wrapper = await reportWith({ eventId: '' })
    await wrapper.get('[data-test="report-password"]').setValue('s3cret')
    await wrapper.get('[data-test="report-export"]').trigger('click')
    await flush()
    await flush()
    return wrapper
  }

  it('writes the diagnostic file with the password given and says it was saved', async () => {
    const wrapper = await failedBlock()
    expect(app.saves).toEqual([
      {
        fileName: expect.stringMatching(/^nuvrelnetwork-report-\d{4}-\d\d-\d\d-\d{4}\.zip$/),
        password: 's3cret',
      },
    ])
    expect(wrapper.get('[data-state]').attributes('data-state')).toBe('SAVED')
    expect(wrapper.text()).toContain('The diagnostic file has been saved.')
  })

  it('a cancelled save dialog leaves the choice open, claiming nothing', async () => {
    app.saveCancelled = true
    const wrapper = await failedBlock()
    expect(wrapper.get('[data-state]').attributes('data-state')).toBe('FAILED')
    expect(wrapper.find('[data-test="save-error"]').exists()).toBe(false)
  })

  it('a file that cannot be written says why and can be tried again', async () => {
    app.failures.set('POST /api/report/saveTo', {
      status: 500,
      error: 'open /nowhere/report.zip: no such file or directory',
    })
    const wrapper = await failedBlock()
    expect(wrapper.get('[data-state]').attributes('data-state')).toBe('FAILED')
    expect(wrapper.get('[data-test="save-error"]').text()).toContain('no such file or directory')
    expect(wrapper.find('[data-test="report-export"]').exists()).toBe(true)
  })
})
