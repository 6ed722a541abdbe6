import { createI18n } from 'vue-i18n'
import en from './en'
import zh from './zh'

export const messages = { en, zh }

type Catalogue = keyof typeof messages

/** The catalogue a language shows: itself, else its base language ("zh-CN", then "zh"), else "en". */
export function catalogueOf(language: string): Catalogue {
  const chain = [language, language.split('-')[0]]
  return (chain.find((name) => name in messages) as Catalogue | undefined) ?? 'en'
}

// The document's language tag per catalogue; the Chinese texts are in simplified characters.
const DOCUMENT_LANGUAGES: Record<Catalogue, string> = { en: 'en', zh: 'zh-CN' }

/** Sets `<html lang>` to the language of the texts shown, for fonts and assistive technology. */
export function setDocumentLanguage(language: string): void {
  document.documentElement.lang = DOCUMENT_LANGUAGES[catalogueOf(language)]
}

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
