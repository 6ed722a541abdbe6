// Pictures of the installation and daemon-problem screens in both languages, on the real backend.
import { picture } from './support/artifacts'
import { catalogues, expect, fillEmailSignIn, accounts, test, languages } from './support/fixtures'
import { descendantsNamed } from './support/desktop'
import { signInWithNodes } from './support/flagged'

for (const { language, locale } of languages) {
  test.describe(`in "${language}"`, () => {
    test.use({ locale })
    const texts = catalogues[language]

    test.describe('without the service', () => {
      test.use({ daemon: false })

      test('the installation screen', async ({ page }) => {
        await fillEmailSignIn(page, accounts.alice)
        await expect(page).toHaveURL(/\/install-service$/)
        await expect(page.getByTestId('install-service')).toContainText(
          texts['page.install-service.title'],
        )
        await picture(page, `install-service-${language}`)
      })
    })

    test('the daemon-problem screen', async ({ page, stack }) => {
      await signInWithNodes(page, stack)
      for (const core of descendantsNamed(stack.devhostPid, 'clash')) process.kill(core, 'SIGKILL')
      await expect(page.getByTestId('daemon-not-running')).toContainText(
        texts['page.daemon-not-runing.title'],
      )
      await expect(page.getByTestId('daemon-not-running')).toContainText(
        texts['page.daemon-not-runing.linux.description'],
      )
      await picture(page, `daemon-not-running-${language}`)
    })
  })
}
