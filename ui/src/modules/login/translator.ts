// Translation of the provider's sign-in error texts (usually Chinese) into message keys.
import { computed } from 'vue'
import { fetchCors } from '@/api/provider'
import { settings } from '@/settings'
import { reportError } from '@/utils/crash'
import { useQuery } from '@/utils/query'

export const BUILTIN_LOGIN_ERRORS: Record<string, string> = {
  请首先激活账户: 'error.login.require-activate',
  账户已停用: 'error.login.disabled',
  账户不存在: 'error.login.credential',
  '账户邮箱或密码错误，请检查后重试': 'error.login.credential',
  '账户或密码错误，请检查后重试': 'error.login.credential',
}

// Texts that are already message keys of the sign-in flow pass through unchanged.
const KEY_PREFIXES = ['error.login.', 'error.credential.']

export interface RemoteTable {
  table?: Record<string, string>
  loading: boolean
}

// A table's own text for `key`: the downloaded table may hold anything, and a name such as
// "constructor" is no entry of either table.
function ownText(table: Record<string, unknown> | undefined, key: string): string | undefined {
  const value = table && Object.hasOwn(table, key) ? table[key] : undefined
  return typeof value === 'string' ? value : undefined
}

export function translateLoginError(input: string, login: string, remote: RemoteTable): string {
  if (KEY_PREFIXES.some((prefix) => input.startsWith(prefix))) return input
  const known = ownText(remote.table, input) ?? ownText(BUILTIN_LOGIN_ERRORS, input)
  if (known) return known
  reportError(new Error('Login translate not found'), {
    input,
    loading: remote.loading,
    login,
  })
  return 'error.login.others'
}

/** True when a key means that the provider rejected the credentials themselves. */
export function isLoginError(key: string): boolean {
  return key.startsWith('error.login') && key !== 'error.login.others'
}

async function fetchRemoteTable(): Promise<Record<string, string>> {
  const response = await fetchCors({
    url: `https://${settings().metadataHost}/apps/dologin.json`,
    method: 'GET',
  })
  const table: unknown = JSON.parse(response.data)
  if (!table || typeof table !== 'object' || Array.isArray(table)) {
    throw new Error('login error table is no JSON object')
  }
  return table as Record<string, string>
}

export function useLoginErrorTranslator() {
  const { data, isValidating } = useQuery('app.login.translator', fetchRemoteTable)
  const remote = computed<RemoteTable>(() => ({ table: data.value, loading: isValidating.value }))
  return (input: string, login: string) => translateLoginError(input, login, remote.value)
}
