import { createI18n } from 'vue-i18n'
import en from './en'
import zh from './zh'

export const messages = { en, zh }

/**
 * The catalogue follows the web view's language along its chain ("zh-CN", then "zh") and falls
 * back to "en". Keys are flat texts, and a text that is no key is shown unchanged.
 */
export function setupI18n(language: string = navigator.language || 'en') {
  return createI18n({
    legacy: false,
    locale: language,
    fallbackLocale: 'en',
    messages,
    messageResolver: (messages, key) => (messages as Record<string, string>)[key] ?? null,
    missingWarn: false,
    fallbackWarn: false,
  })
}
