// Every mounted component is unmounted after its test, so that no timer of a screen (query
// polling, retries) outlives the test environment that it needs.
import { afterEach } from 'vitest'
import { enableAutoUnmount } from '@vue/test-utils'

enableAutoUnmount(afterEach)
