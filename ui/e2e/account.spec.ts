// The signed-in user's account screen: the products the provider listed, a session that survives
// a reload (the password comes back from the credential store), and signing out.
import {
  accounts,
  expect,
  manyProducts,
  openAccount,
  signIn,
  signOut,
  test,
} from './support/fixtures'

test('lists the products of the account with their traffic', async ({ page }) => {
  await signIn(page)
  await openAccount(page)
  const products = page.getByTestId('profile')
  await expect(products).toHaveCount(2)
  await expect(products.nth(0)).toContainText('标准套餐 Standard')
  await expect(products.nth(0)).toContainText('#1024')
  await expect(products.nth(0).getByTestId('percent')).toHaveText('12.5%')
  await expect(products.nth(1)).toContainText('高级套餐 Premium')
  await expect(page.getByText(accounts.alice.login)).toBeVisible()
})

test('a reload keeps the user signed in', async ({ page, request }) => {
  await signIn(page)
  await openAccount(page)
  await page.reload()
  await expect(page).toHaveURL(/\/dashboard\/account$/)
  await expect(page.getByTestId('profile')).toHaveCount(2)
  // The state store keeps the account without its password, which only the keyring holds.
  const stored = await (await request.get('/api/state/app.state.user')).json()
  expect(stored.data).toContain(accounts.alice.login)
  expect(stored.data).not.toContain(accounts.alice.password)
  const credential = await request.get(
    `/api/credential/${encodeURIComponent(accounts.alice.login)}`,
  )
  expect(await credential.json()).toEqual({ data: accounts.alice.password })
})

test('signing out returns to the sign-in screen and forgets the password', async ({
  page,
  request,
}) => {
  await signIn(page)
  await signOut(page)
  await expect(page.getByTestId('email')).toBeVisible()
  const credential = await request.get(
    `/api/credential/${encodeURIComponent(accounts.alice.login)}`,
  )
  expect(await credential.json()).toEqual({ data: '' })
  // Screens of a signed-in user now lead to the sign-in screen, after a reload too.
  await page.goto('/dashboard/account')
  await expect(page).toHaveURL(/\/login$/)
  await page.reload()
  await expect(page).toHaveURL(/\/login$/)
})

test('a long account keeps its header, names its products in full on hover and shows whole dates', async ({
  page,
  stack,
}) => {
  await stack.world.control('account', manyProducts)
  await signIn(page, manyProducts)
  await openAccount(page)
  const list = page.getByTestId('profile-list')
  await list.evaluate((element) => element.scrollTo(0, element.scrollHeight))
  await expect(page.getByTestId('profile').last()).toBeInViewport()
  await expect(page.getByTestId('reload')).toBeInViewport()

  const name = page.getByTestId('profile-name').first()
  await expect(name).toHaveAttribute('title', manyProducts.products[0].ProName)
  // A date and its day count are shown whole (they wrap instead); a long login name is cut, and
  // its tooltip holds it whole.
  const dates = page.getByTestId('account-value').filter({ hasText: /days\)|天后/ })
  await expect(dates).toHaveCount(2)
  for (const piece of await dates.locator('span').all()) {
    const cut = await piece.evaluate((element) => element.scrollWidth > element.clientWidth)
    expect(cut, await piece.textContent()).toBe(false)
  }
  await expect(page.getByTestId('account-value').first()).toHaveAttribute(
    'title',
    manyProducts.login,
  )
  await expect(page.getByTestId('account-value').last()).toContainText('2099-12-31 23:59:59')
  await expect(page.getByTestId('account-value').last()).toContainText(
    /\(in \d+ days\)|（\d+ 天后）/,
  )
})
