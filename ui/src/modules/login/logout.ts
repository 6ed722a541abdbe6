import { useRouter } from 'vue-router'
import { useStopClash } from '@/modules/connection/clash'
import { useUserState } from '@/state/user'
import { getErrorString } from '@/utils/format'
import { stripQueries } from '@/utils/crash'

/** Signs out: stops a running connection, clears the account and shows the sign-in screen. */
export function useLogout() {
  const stopClash = useStopClash()
  const user = useUserState()
  const router = useRouter()
  return async () => {
    // A connection that fails to stop must not keep the user from signing out.
    await stopClash().catch((error) => console.error(stripQueries(getErrorString(error))))
    await user.logout()
    await router.push({ name: 'LoginPage' })
  }
}
