import {
  createRouter,
  createWebHistory,
  type RouteRecordRaw,
  type Router,
  type RouterHistory,
} from 'vue-router'
import { setUser } from '@/api/state'
import { serviceInstalled } from '@/api/service-mode'
import { useUserState } from '@/state/user'
import { setReportUser } from '@/utils/crash'

declare module 'vue-router' {
  interface RouteMeta {
    requiresAuth?: boolean
  }
}

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'AppIndex', component: () => import('@/modules/Index.vue') },
  { path: '/login', name: 'LoginPage', component: () => import('@/modules/login/Login.vue') },
  {
    path: '/daemon-not-running',
    name: 'DaemonNotRunning',
    component: () => import('@/modules/service/DaemonNotRunning.vue'),
  },
  {
    path: '/install-service',
    name: 'InstallService',
    component: () => import('@/modules/service/InstallService.vue'),
  },
  {
    path: '/software-update/index',
    name: 'SoftwareUpdateIndex',
    component: () => import('@/modules/update/UpdateNotice.vue'),
  },
  {
    path: '/software-update/install',
    name: 'SoftwareUpdateInstall',
    component: () => import('@/modules/update/UpdateDownload.vue'),
  },
  {
    path: '/dashboard',
    component: () => import('@/modules/dashboard/Layout.vue'),
    children: [
      {
        path: 'index',
        name: 'DashboardIndex',
        component: () => import('@/modules/dashboard/Home.vue'),
        meta: { requiresAuth: true, title: 'DashboardIndex' },
      },
      {
        path: 'settings',
        name: 'SettingPage',
        component: () => import('@/modules/settings/Settings.vue'),
        meta: { requiresAuth: true, title: 'DashboardSetting' },
      },
      {
        path: 'account',
        name: 'AccountPage',
        component: () => import('@/modules/account/Account.vue'),
        meta: { requiresAuth: true, title: 'DashboardAccount' },
      },
      {
        path: 'settings/mode',
        name: 'UpdateModePage',
        component: () => import('@/modules/settings/UpdateMode.vue'),
        meta: { requiresAuth: true, title: 'DashboardUpdateModePage' },
      },
    ],
  },
  // The window may open on "/index.html" or any other path: start from the root then.
  { path: '/:unknown(.*)*', redirect: '/' },
]

export function createAppRouter(history: RouterHistory = createWebHistory('/')): Router {
  const router = createRouter({ history, routes })
  router.beforeEach(async (to) => {
    const user = useUserState()
    await user.restored
    if (user.isLogin) setReportUser(user.email)
    if (!to.meta.requiresAuth) return true
    if (!user.isLogin) return { name: 'LoginPage' }
    await setUser(user.email).catch(() => {})
    return true
  })
  return router
}

/** Goes to the connection home when the service daemon answers, else to its installation. */
export async function dashboardOrInstall(router: Router): Promise<void> {
  const installed = await serviceInstalled()
  await router.push({ name: installed ? 'DashboardIndex' : 'InstallService' })
}
