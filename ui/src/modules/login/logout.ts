import { ref } from 'vue'
import { useRouter } from 'vue-router'
import { useStopClash } from '@/modules/connection/clash'
import { useUserState } from '@/state/user'
import { getErrorString } from '@/utils/format'
import { stripQueries } from '@/utils/crash'

/** Why the user was signed out without asking (a message key); the sign-in screen shows it once. */
const signOutReason = ref('')

/** The reason of the last sign-out that the user did not ask for, forgotten once read. */
export function takeSignOutReason(): string {
  const reason = signOutReason.value
  signOutReason.value = ''
  return reason
}

/**
 * Signs out: stops a running connection, clears the account and shows the sign-in screen, which
 * tells the `reason` when one is given (the provider refused the account).
 */
export function useLogout() {
  const stopClash = useStopClash()
  const user = useUserState()
  const router = useRouter()
  return async (reason = '') => {
    // A connection that fails to stop must not keep the user from signing out.
    await stopClash().catch((error) => console.error(stripQueries(getErrorString(error))))
    await user.logout()
    signOutReason.value = reason
    await router.push({ name: 'LoginPage' })
  }
}
