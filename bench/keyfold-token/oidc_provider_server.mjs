// The comparison server: the npm OpenID provider package configured like our
// benchmark client (client_credentials, client_secret_basic, introspection),
// over HTTPS with the same certificate.
import https from 'node:https';
import fs from 'node:fs';
import Provider from 'oidc-provider';

const [port, certDir, clientId, clientSecret] = process.argv.slice(2);
const provider = new Provider(`https://127.0.0.1:${port}`, {
  clients: [{
    client_id: clientId, client_secret: clientSecret, grant_types: ['client_credentials'],
    redirect_uris: [], response_types: [], token_endpoint_auth_method: 'client_secret_basic',
  }],
  features: {
    clientCredentials: { enabled: true }, introspection: { enabled: true },
    devInteractions: { enabled: false },
  },
  ttl: { ClientCredentials: 3600 },
});
https.createServer({
  key: fs.readFileSync(`${certDir}/server.key`), cert: fs.readFileSync(`${certDir}/server.pem`),
}, provider.callback()).listen(Number(port), '127.0.0.1');
