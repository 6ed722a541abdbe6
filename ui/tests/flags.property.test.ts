// Region codes arrive from the provider's answers: any text must map to a flag picture or to a
// clear failure, never to something else.
import fc from 'fast-check'
import { describe, expect, it } from 'vitest'
import { flagCodes, flagOrUnknown, getFlag } from '@/utils/flags'

const anyCode = fc.oneof(
  fc.string(),
  fc.constantFrom(...flagCodes),
  // names every plain object answers to
  fc.constantFrom('__proto__', 'constructor', 'toString', 'hasOwnProperty', 'valueOf'),
)

describe('flags of any code', () => {
  it('flagOrUnknown always answers a picture address', () => {
    fc.assert(
      fc.property(anyCode, (code) => {
        expect(flagOrUnknown(code)).toMatch(/\.svg/)
      }),
    )
  })

  it('getFlag answers a picture for a known code and fails clearly for any other', () => {
    fc.assert(
      fc.property(anyCode, (code) => {
        if (flagCodes.includes(code)) expect(getFlag(code)).toBe(flagOrUnknown(code))
        else expect(() => getFlag(code)).toThrow(`Flag ${code} not found`)
      }),
    )
  })
})
