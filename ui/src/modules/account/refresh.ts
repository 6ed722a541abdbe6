import { forceLoadRemote } from '@/api/profiles'
import { useLogout } from '@/modules/login/logout'
import { isLoginError, useLoginErrorTranslator } from '@/modules/login/translator'
import { useUserState } from '@/state/user'
import { getErrorString } from '@/utils/format'

/**
 * How a reload ended: everything reloaded, a failure that kept the user signed in (no network, a
 * profile that did not download), or the provider refused the account and the user was signed out.
 */
export type RefreshOutcome = 'updated' | 'failed' | 'signed-out'

/**
 * The reload of the account's products and of the current profile. A failure that means the
 * credentials were rejected signs the user out; other failures keep the user signed in.
 */
export function useRefreshProfileFunc() {
  const user = useUserState()
  const translate = useLoginErrorTranslator()
  const logout = useLogout()
  return async (): Promise<RefreshOutcome> => {
    try {
      await user.refreshProfiles()
      if (user.current) await forceLoadRemote(user.current)
      return 'updated'
    } catch (error) {
      const key = translate(getErrorString(error), user.email)
      if (!isLoginError(key)) return 'failed'
      await logout(key)
      return 'signed-out'
    }
  }
}
