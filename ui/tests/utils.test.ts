import { afterEach, describe, expect, it, vi } from 'vitest'
import { compareVersionString } from '@/utils/version'
import {
  calcDateFromNow,
  clockDuration,
  getErrorString,
  humanFileSize,
  regionName,
} from '@/utils/format'
import { getIconName, splitProxy } from '@/utils/proxy'
import { flagCodes, getFlag } from '@/utils/flags'
import { useRowClick } from '@/utils/rowClick'
import { once } from '@/utils/once'
import { throttleClicks } from '@/utils/throttle'

describe('compareVersionString', () => {
  it.each([
    ['1.3.7', '1.3.10', false],
    ['1.3.7', '1.3.11', true],
    ['1.3.7', '1.4.0', true],
    ['1.3.7', '2.0.0', true],
    ['1.3.7', '1.3.7', false],
    ['1.4.0', '1.3.9', false],
    ['2.0.0', '1.5.0', false],
    ['Unknown', '9.9.9', false],
  ])('running %s against latest %s is outdated: %s', (now, latest, outdated) => {
    expect(compareVersionString(now, latest)).toBe(outdated)
  })
})

describe('humanFileSize', () => {
  it.each([
    [0, false, '0 B'],
    [1023, false, '1023 B'],
    [1536, false, '1.5 KiB'],
    [1_048_576, false, '1.0 MiB'],
    [1_048_575, false, '1.0 MiB'],
    [999, true, '999 B'],
    [1000, true, '1.0 kB'],
    [1_500_000, true, '1.5 MB'],
    [1024 ** 8 * 2048, false, '2048.0 YiB'],
  ])('%d bytes (si %s) read %s', (bytes, si, text) => {
    expect(humanFileSize(bytes, si)).toBe(text)
  })

  it('honours the number of decimals', () => {
    expect(humanFileSize(1536, false, 2)).toBe('1.50 KiB')
  })
})

describe('calcDateFromNow', () => {
  afterEach(() => vi.useRealTimers())

  it('counts whole days in either direction', () => {
    vi.useFakeTimers({ now: new Date('2026-12-15T12:00:00Z') })
    expect(calcDateFromNow(new Date('2026-12-25T11:00:00Z'))).toBe(9)
    expect(calcDateFromNow(new Date('2026-12-05T12:00:00Z'))).toBe(10)
  })
})

describe('the connection line', () => {
  it.each([
    [0, '00:00'],
    [59_999, '00:59'],
    [61_000, '01:01'],
    [3_600_000, '1:00:00'],
    [90_061_000, '25:01:01'],
    [-5000, '00:00'],
  ])('reads %d ms as %s', (milliseconds, text) => {
    expect(clockDuration(milliseconds)).toBe(text)
  })

  it.each([
    ['hk', 'en', 'Hong Kong'],
    ['jp', 'zh', '日本'],
    ['xx', 'en', ''],
  ])('names region %s in %s as "%s"', (code, language, name) => {
    expect(regionName(code, language)).toBe(name)
  })
})

describe('proxy-node names', () => {
  it.each([
    ['\u{1F1ED}\u{1F1F0}', 'hk'],
    ['\u{1F1EF}\u{1F1F5}', 'jp'],
    ['\u{1F1FA}\u{1F1F8}', 'us'],
  ])('turns the regional indicators of %s into %s', (flag, code) => {
    expect(getIconName(flag)).toBe(code)
  })

  it.each([
    ['\u{1F1EF}\u{1F1F5} Tokyo 01 ', { icon: 'jp', name: 'Tokyo 01', error: false }],
    ['\u{1F1F8}\u{1F1EC}Singapore', { icon: 'sg', name: 'Singapore', error: false }],
    ['Japan 01', { icon: 'hk', name: 'Japan 01', error: true }],
    ['J', { icon: 'hk', name: 'J', error: true }],
    ['', { icon: 'hk', name: '', error: true }],
  ])('splits %j', (raw, expected) => {
    expect(splitProxy(raw)).toEqual({ ...expected, raw })
  })
})

describe('flag pictures', () => {
  it('bundles 265 pictures including the subdivisions and the unknown flag', () => {
    expect(flagCodes).toHaveLength(265)
    for (const code of [
      'hk',
      'jp',
      'us',
      'xx',
      'es-ct',
      'es-ga',
      'gb-eng',
      'gb-nir',
      'gb-sct',
      'gb-wls',
    ]) {
      expect(getFlag(code)).toMatch(/\.svg/)
    }
  })

  it('fails for a code without a picture', () => {
    expect(() => getFlag('zz')).toThrow('Flag zz not found')
    expect(() => getFlag('HK')).toThrow('Flag HK not found')
  })
})

describe('useRowClick', () => {
  // Each case lists the click times (ms) and what every click answers.
  it.each([
    ['five quick clicks', [0, 200, 400, 600, 800], [false, false, false, false, true]],
    ['four quick clicks', [0, 900, 1800, 2700], [false, false, false, false]],
    [
      'a one-second pause restarts the count',
      [0, 100, 200, 300, 1300, 1400],
      [false, false, false, false, false, false],
    ],
    [
      'clicks within a second of the fourth keep answering true',
      [0, 100, 200, 300, 400, 500, 1250, 1300],
      [false, false, false, false, true, true, true, false],
    ],
  ])('%s', (_, times, answers) => {
    const click = useRowClick(5)
    expect(times.map((time) => click(time))).toEqual(answers)
  })
})

describe('once', () => {
  it('runs the function on the first call only', () => {
    const fn = vi.fn((value: number) => value * 2)
    const wrapped = once(fn)
    expect(wrapped(2)).toBe(4)
    expect(wrapped(3)).toBeUndefined()
    expect(fn).toHaveBeenCalledTimes(1)
  })
})

describe('getErrorString', () => {
  it.each([
    [new Error('boom'), 'boom'],
    [{ message: 'from object' }, 'from object'],
    ['plain text', 'plain text'],
    [undefined, 'undefined'],
  ])('reads %j', (value, text) => {
    expect(getErrorString(value)).toBe(text)
  })
})

describe('throttleClicks', () => {
  afterEach(() => vi.useRealTimers())

  it('reloads at once, then once more 10 s after the last early click', () => {
    vi.useFakeTimers({ now: 0 })
    const action = vi.fn()
    const click = throttleClicks(action, 10_000)
    click() // t = 0: at once
    vi.advanceTimersByTime(1500)
    click() // t = 1.5 s: scheduled for 10 s
    vi.advanceTimersByTime(1500)
    click() // t = 3 s: moved to 11.5 s
    expect(action).toHaveBeenCalledTimes(1)
    vi.advanceTimersByTime(8499)
    expect(action).toHaveBeenCalledTimes(1)
    vi.advanceTimersByTime(1)
    expect(action).toHaveBeenCalledTimes(2)
    vi.advanceTimersByTime(60_000)
    expect(action).toHaveBeenCalledTimes(2)
    click() // long after: at once
    expect(action).toHaveBeenCalledTimes(3)
  })
})
