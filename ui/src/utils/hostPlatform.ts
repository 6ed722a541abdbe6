import { runtime } from '@/runtime'
import { useQuery } from './query'

/** The host's operating-system name in lower case ("darwin", "linux"), from the window shell. */
export function useHostPlatform() {
  return useQuery('platform', async () => (await runtime().environment()).platform.toLowerCase())
}
