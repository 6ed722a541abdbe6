import { forceLoadRemote } from '@/api/profiles'
import { useLogout } from '@/modules/login/logout'
import { isLoginError, useLoginErrorTranslator } from '@/modules/login/translator'
import { useUserState } from '@/state/user'
import { getErrorString } from '@/utils/format'

/**
 * The reload of the account's products and of the current profile. A failure that means the
 * credentials were rejected signs the user out; other failures are dropped.
 */
export function useRefreshProfileFunc() {
  const user = useUserState()
  const translate = useLoginErrorTranslator()
  const logout = useLogout()
  return async () => {
    try {
      await user.refreshProfiles()
      if (user.current) await forceLoadRemote(user.current)
    } catch (error) {
      if (isLoginError(translate(getErrorString(error), user.email))) await logout()
    }
  }
}
