// The catalogues against the page's sources: both languages hold the same keys, every key the
// sources use exists, and no screen shows a text that is not in the catalogues.
import { parse } from '@vue/compiler-sfc'
import { NodeTypes, type TemplateChildNode } from '@vue/compiler-core'
import { describe, expect, it } from 'vitest'
import en from '@/locales/en'
import zh from '@/locales/zh'

const catalogues: Record<string, Record<string, string>> = { en, zh }

/** The page's sources by path, the catalogues left out. */
const sources: Record<string, string> = Object.fromEntries(
  Object.entries(
    import.meta.glob<string>(['../src/**/*.{vue,ts}', '!../src/locales/**'], {
      query: '?raw',
      import: 'default',
      eager: true,
    }),
  ).map(([file, text]) => [file.replace('../src/', ''), text]),
)

const KEY_GROUPS = [
  'components',
  'country',
  'error',
  'network',
  'page',
  'proxy',
  'report',
  'start',
  'update',
  'user',
]
const group = KEY_GROUPS.join('|')
// A quoted key ('page.login.title') or a key built in a template (`proxy.mode.${mode}.name`).
const QUOTED_KEY = new RegExp(`['"]((?:${group})\\.[\\w.-]+)['"]`, 'g')
const TEMPLATE_KEY = new RegExp(`\`((?:${group})\\.[\\w.\${}() ?:'-]*)\``, 'g')

describe('the catalogues', () => {
  it('hold the same keys in both languages, none empty', () => {
    expect(Object.keys(zh).sort()).toEqual(Object.keys(en).sort())
    for (const [language, texts] of Object.entries(catalogues)) {
      const empty = Object.entries(texts).filter(([, text]) => !text.trim())
      expect(empty, language).toEqual([])
    }
  })

  it('hold every key that the sources use', () => {
    const missing: string[] = []
    for (const [file, text] of Object.entries(sources)) {
      for (const [, key] of text.matchAll(QUOTED_KEY)) {
        // A key group ("error.login") that the code completes.
        const prefix = key.endsWith('.') ? key : `${key}.`
        if (Object.keys(en).some((known) => known.startsWith(prefix))) continue
        for (const [language, texts] of Object.entries(catalogues)) {
          if (!(key in texts)) missing.push(`${language}: ${key} (${file})`)
        }
      }
      for (const [, pattern] of text.matchAll(TEMPLATE_KEY)) {
        const shape = new RegExp(
          `^${pattern
            .split(/\$\{[^}]*\}/)
            .map((part: string) => part.replace(/[.]/g, '\\.'))
            .join('[\\w-]*')}$`,
        )
        for (const [language, texts] of Object.entries(catalogues)) {
          if (!Object.keys(texts).some((key) => shape.test(key))) {
            missing.push(`${language}: ${pattern} (${file})`)
          }
        }
      }
    }
    expect(missing).toEqual([])
  })

  it('use Chinese punctuation in Chinese texts', () => {
    const ascii = Object.entries(zh).filter(([, text]) =>
      /[\u4e00-\u9fff][,.:;?!]|[,.:;?!]$|\.\.\./.test(text.replace(/\{[^}]*\}/g, '')),
    )
    expect(ascii).toEqual([])
  })

  it('keep Chinese out of the English texts', () => {
    expect(
      Object.entries(en).filter(([, text]) => /[\u3000-\u9fff\uff00-\uffef]/.test(text)),
    ).toEqual([])
  })
})

// Texts that are names, the same in every language.
const NAMES = new Set(['Nuvrel Network'])
const TEXT_ATTRIBUTES = new Set(['placeholder', 'title', 'aria-label', 'alt', 'label'])

/** The literal texts a template shows: text nodes and text attributes with letters in them. */
function literalTexts(nodes: TemplateChildNode[]): string[] {
  return nodes.flatMap((node): string[] => {
    if (node.type === NodeTypes.TEXT) {
      const text = node.content.trim()
      return /\p{L}/u.test(text) && !NAMES.has(text) ? [text] : []
    }
    if (node.type !== NodeTypes.ELEMENT) {
      return node.type === NodeTypes.IF
        ? node.branches.flatMap((branch) => literalTexts(branch.children))
        : node.type === NodeTypes.FOR
          ? literalTexts(node.children)
          : []
    }
    const attributes = node.props.flatMap((prop) =>
      prop.type === NodeTypes.ATTRIBUTE &&
      TEXT_ATTRIBUTES.has(prop.name) &&
      prop.value &&
      /\p{L}/u.test(prop.value.content) &&
      !NAMES.has(prop.value.content)
        ? [`${prop.name}="${prop.value.content}"`]
        : [],
    )
    return [...attributes, ...literalTexts(node.children)]
  })
}

describe('the screens', () => {
  it('show no literal text: every text comes from the catalogues', () => {
    const literals: string[] = []
    for (const [file, source] of Object.entries(sources)) {
      if (!file.endsWith('.vue')) continue
      const template = parse(source).descriptor.template
      for (const text of literalTexts(template?.ast?.children ?? []))
        literals.push(`${file}: ${text}`)
    }
    expect(literals).toEqual([])
  })

  it('keep Chinese texts in the catalogue, not in the code', () => {
    // The sign-in translator reads the provider's own Chinese messages: input, not output.
    const inCode = Object.entries(sources)
      .filter(
        ([file, text]) => file !== 'modules/login/translator.ts' && /[\u4e00-\u9fff]/.test(text),
      )
      .map(([file]) => file)
    expect(inCode).toEqual([])
  })
})
