// Version strings come from the update feed: any text must give a yes or no, and dotted versions
// the answer their numbers say.
import fc from 'fast-check'
import { describe, expect, it } from 'vitest'
import { compareVersionString } from '@/utils/version'

const part = fc.nat({ max: 999 })
const version = fc.tuple(part, part, part)
const text = (v: [number, number, number]) => v.join('.')

describe('compareVersionString', () => {
  it('answers a boolean for any two texts, and no for a version against itself', () => {
    fc.assert(
      fc.property(fc.string(), fc.string(), (now, latest) => {
        expect(typeof compareVersionString(now, latest)).toBe('boolean')
        expect(compareVersionString(now, now)).toBe(false)
        expect(compareVersionString('Unknown', latest)).toBe(false)
      }),
    )
  })

  it('is behind when the major or minor number is higher, or the patch more than three ahead', () => {
    fc.assert(
      fc.property(version, version, (now, latest) => {
        const [a, b, c] = now
        const [x, y, z] = latest
        const behind = x !== a ? x > a : y !== b ? y > b : z > c + 3
        expect(compareVersionString(text(now), text(latest))).toBe(behind)
      }),
    )
  })

  it('never counts a newer running version as behind', () => {
    fc.assert(
      fc.property(version, version, (now, latest) => {
        if (compareVersionString(text(now), text(latest))) {
          expect(compareVersionString(text(latest), text(now))).toBe(false)
        }
      }),
    )
  })
})
