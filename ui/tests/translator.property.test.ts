// The sign-in error texts come from the provider, and their translation table from the metadata
// host: any text against any table must give a message key.
import fc from 'fast-check'
import { describe, expect, it } from 'vitest'
import { BUILTIN_LOGIN_ERRORS, translateLoginError } from '@/modules/login/translator'

const input = fc.oneof(
  fc.string(),
  fc.constantFrom(...Object.keys(BUILTIN_LOGIN_ERRORS)),
  fc.constantFrom('__proto__', 'constructor', 'toString', 'error.login.credential'),
)
const table = fc.option(fc.dictionary(fc.oneof(fc.string(), input), fc.jsonValue()), {
  nil: undefined,
})

describe('translateLoginError', () => {
  it('gives a message key for any text and any table', () => {
    fc.assert(
      fc.property(input, table, (text, remote) => {
        const key = translateLoginError(text, 'user@example.com', {
          table: remote as Record<string, string> | undefined,
          loading: false,
        })
        expect(typeof key).toBe('string')
        const remoteText = remote && Object.hasOwn(remote, text) ? remote[text] : undefined
        if (/^error\.(login|credential)\./.test(text)) expect(key).toBe(text)
        else if (typeof remoteText === 'string' && remoteText) expect(key).toBe(remoteText)
        else expect(key).toMatch(/^error\./)
      }),
    )
  })
})
